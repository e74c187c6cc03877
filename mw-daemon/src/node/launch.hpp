#pragma once
// The daemon command's entry: the peer-to-peer network, then the API on it.
#include <filesystem>
#include <functional>
#include <optional>

#include "mw_core/config.hpp"
#include "mw_core/error.hpp"
#include "mw_core/identity.hpp"

namespace boost::asio {
class io_context;
}

namespace marrowfen::api {

// The daemon command's start of the node: the peer-to-peer network first, then the API, which
// takes the node (a command handle for its routes, the event queue for its DHT event consumer).
// `done` runs once: nothing after a drained shutdown, else the error of either start.
void start_node(boost::asio::io_context& io, const mw_core::Config& config, const std::filesystem::path& config_path,
                const mw_core::Identity& identity, const std::filesystem::path& identity_path,
                std::function<void(std::optional<mw_core::ContextError>)> done);

}  // namespace marrowfen::api
