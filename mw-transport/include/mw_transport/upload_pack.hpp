#pragma once
// Serving one read-only git connection with git-upload-pack. Pulls in Asio: include it only
// where connections are accepted.
#include <chrono>
#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mw_core/error.hpp"

namespace mw_transport::git_bridge {

// How long an exchange may go without a byte moving either way before it is ended: a client
// that went silent must not hold its connection place for ever. (While git prepares a pack it
// sends keep-alive packets every few seconds, so a live clone is never that quiet.)
inline constexpr std::chrono::seconds upload_pack_idle_timeout{60};

// Runs "git-upload-pack --strict <repo>" and pumps bytes between the connection and git until
// both directions have ended, then waits for git. git's own exit status is not an error. When no
// byte has moved in either direction for `idle_timeout`, git is killed and the exchange ends
// (still a success: the client is gone or stalled, nothing failed here).
boost::asio::awaitable<std::expected<void, mw_core::ContextError>> serve_upload_pack(
    boost::asio::ip::tcp::socket conn, std::filesystem::path repo,
    std::chrono::milliseconds idle_timeout = upload_pack_idle_timeout);

}  // namespace mw_transport::git_bridge
