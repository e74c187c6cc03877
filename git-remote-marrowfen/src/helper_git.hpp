#pragma once
// The helper's git runs, shared by its parts.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "mw_core/process.hpp"

namespace remote_helper {

// What a git run of the helper reads and where its output goes: captured by default, never onto
// the helper's own standard output, which belongs to the remote-helper protocol.
struct GitIo {
    std::optional<std::string> input{};                 // fed to standard input
    std::optional<std::filesystem::path> append_to{};  // standard output appended to this file
};

std::expected<mw_core::process::Output, std::error_code> git(const std::vector<std::string>& args, GitIo io = {});

std::string trim(const std::string& s);

}  // namespace remote_helper
