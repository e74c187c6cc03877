#pragma once
// Serving one read-only git connection with git-upload-pack. Pulls in Asio: include it only
// where connections are accepted.
#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mw_core/error.hpp"

namespace mw_transport::git_bridge {

// Runs "git-upload-pack --strict <repo>" and pumps bytes between the connection and git until
// both directions have ended, then waits for git. git's own exit status is not an error.
boost::asio::awaitable<std::expected<void, mw_core::Error>> serve_upload_pack(boost::asio::ip::tcp::socket conn,
                                                                              std::filesystem::path repo);

}  // namespace mw_transport::git_bridge
