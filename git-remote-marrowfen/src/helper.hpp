#pragma once
// git's remote-helper protocol for marrowfen:// URLs, carried over the local daemon's API.
#include <cstdio>
#include <expected>
#include <istream>
#include <string>
#include <vector>

#include "mw_core/error.hpp"

namespace remote_helper {

struct RemoteUrl {
    std::string peer;
    std::string repo;
};

// "marrowfen://<peer>/<repo>"; the repository keeps any further "/".
std::expected<RemoteUrl, mw_core::ContextError> parse_url(const std::string& url);

// A 64-hex-digit peer is used as it is; anything else is looked up through /api/resolve. A name
// the daemon has not pinned but the network offers candidates for is an error, after the
// candidates have been shown.
std::expected<std::string, mw_core::ContextError> resolve_peer(const std::string& peer);

// Runs the command loop until `in` ends. Protocol answers go to `out`.
std::expected<void, mw_core::ContextError> run_loop(const RemoteUrl& remote, std::istream& in, std::FILE* out);

// The program: arguments, start, loop; returns the exit status.
int main_entry(int argc, char** argv);

}  // namespace remote_helper
