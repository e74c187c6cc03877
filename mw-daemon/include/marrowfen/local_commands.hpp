#pragma once
// Commands that work on the node's files without a running daemon.
#include <expected>
#include <optional>
#include <string>

#include "mw_core/error.hpp"

namespace marrowfen::commands {

// Each returns the exit status on success paths that end the process themselves (1 with a
// message already printed), or an error value to print after "Error: ".
std::expected<int, mw_core::Error> init(const std::optional<std::string>& name);
std::expected<int, mw_core::Error> id();

}  // namespace marrowfen::commands
