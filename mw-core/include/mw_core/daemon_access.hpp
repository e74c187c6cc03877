#pragma once
// How a program on this machine reaches the local daemon: where the daemon leaves its API token,
// and the token read back. The daemon writes the file; the command line and the git remote
// helper read it, all by this one rule.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mw_core::daemon_access {

// $HOME/.local/share/marrowfen/api.token when HOME is set and valid text, else
// "marrowfen-api.token" in the temporary folder.
std::filesystem::path api_token_path();
// "cluster.token" beside the API token file.
std::filesystem::path cluster_token_path();

// The API port of a node whose configuration names none.
inline constexpr uint16_t kDefaultApiPort = 7878;
// The scheme before the token in the "authorization" header.
inline constexpr std::string_view kBearerPrefix = "Bearer ";

// "http://127.0.0.1:{port}": the daemon's API as seen from its own machine.
std::string local_api_url(uint16_t port = kDefaultApiPort);

// "Bearer {token}".
std::string bearer_value(std::string_view token);

// The token file's content trimmed of surrounding white space; nothing when the file cannot be
// read or holds only white space.
std::optional<std::string> read_api_token();

}  // namespace mw_core::daemon_access
