#pragma once
// The daemon's HTTP API: the entry that the daemon launcher calls.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "mw_core/config.hpp"
#include "mw_core/error.hpp"
#include "mw_core/identity.hpp"

namespace boost::asio {
class io_context;
}

namespace mw_dht::node {
class DhtNode;  // mw_dht/node.hpp
}

namespace marrowfen::api {

class DhtLink;  // node/dht_link.hpp

// The program's version, also told by the status and shutdown routes.
inline constexpr std::string_view kProgramVersion = "0.1.11";

using ApiResult = std::expected<void, mw_core::ContextError>;

// Brings up the API as one task on `io`: checks the ports, builds the application state (drawing
// the API token and writing the token files), contacts the bootstrap peers, starts the periodic
// tasks, binds 0.0.0.0:api_port and serves. `done` runs once, on `io`, when the task ends: success
// after POST /api/daemon/shutdown has drained every open connection, or the error (ports, token
// files, bind). `dht` is the node's command handle, or null while there is no node.
// The background tasks outlive `done`; they end when `io` stops.
void spawn_api(boost::asio::io_context& io, mw_core::config::Config config, std::filesystem::path config_path,
               mw_core::Identity identity, std::filesystem::path identity_path, std::shared_ptr<DhtLink> dht,
               std::function<void(ApiResult)> done);

// The same for a running node: the API keeps a command handle of it, and its DHT event consumer,
// started before the bootstrap peers are contacted, reads the node's events and asks it for the
// compute offers of discovered nodes.
void spawn_api(boost::asio::io_context& io, mw_core::config::Config config, std::filesystem::path config_path,
               mw_core::Identity identity, std::filesystem::path identity_path, mw_dht::node::DhtNode node,
               std::function<void(ApiResult)> done);

// The same on a runtime of its own (`threads` threads; 0 picks from the hardware), returning when
// the API task has ended.
ApiResult run_api(mw_core::config::Config config, std::filesystem::path config_path, mw_core::Identity identity,
                  std::filesystem::path identity_path, std::shared_ptr<DhtLink> dht, unsigned threads = 0);

}  // namespace marrowfen::api
