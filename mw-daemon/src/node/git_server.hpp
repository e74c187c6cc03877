#pragma once
// The read-only git protocol server: git-upload-pack over plain TCP for the configured
// repositories whose `seeding` is true. Pushes are refused (they go through the authenticated
// HTTP API). Pulls in Asio's TCP: include it only where the server is started.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mw_daemon/http/router.hpp"
#include "mw_core/error.hpp"
#include "mw_transport/upload_pack.hpp"

namespace marrowfen::network {

inline constexpr size_t git_connection_cap = 64;
// Of those, what one source address may hold: idle sockets from one host cannot take them all.
inline constexpr size_t git_connections_per_address = 8;
// Pause after a failed accept (descriptors exhausted, say): the pending connection stays queued,
// and retrying at once would spin.
inline constexpr std::chrono::milliseconds git_accept_backoff{100};
inline constexpr std::chrono::seconds git_request_timeout{30};
// No byte either way for this long ends an upload-pack exchange (and frees its place).
inline constexpr std::chrono::seconds git_idle_timeout = mw_transport::git_bridge::upload_pack_idle_timeout;

// How long a connection may wait for its request line, and for traffic once git serves it.
struct GitTimeouts {
    std::chrono::milliseconds request = git_request_timeout;
    std::chrono::milliseconds idle = git_idle_timeout;
};

// Accepts on 0.0.0.0:`port` for as long as the process runs; returns only when the bind fails.
boost::asio::awaitable<std::expected<void, std::error_code>> start_git_server(uint16_t port, api::SharedState state,
                                                                              GitTimeouts timeouts = {});

// Reads the one request line (each of its two reads within `timeout`), finds the seeded
// repository by name and hands the connection to git-upload-pack, which ends after `idle`
// without traffic. The error's message is what the connection task logs.
boost::asio::awaitable<std::expected<void, mw_core::ContextError>> handle_git_connection(
    boost::asio::ip::tcp::socket stream, api::SharedState state,
    std::chrono::milliseconds timeout = git_request_timeout, std::chrono::milliseconds idle = git_idle_timeout);

// The repository name of a request path: leading "/" removed, then every trailing ".git".
std::string git_repo_name(std::string_view path);

// The folder git-upload-pack is given: the git folder of a work tree (".git", or the folder a
// ".git" file points to), else the path itself (a bare repository).
std::filesystem::path git_dir_of(const std::filesystem::path& repo);

}  // namespace marrowfen::network
