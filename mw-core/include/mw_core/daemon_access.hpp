#pragma once
// How a program on this machine reaches the local daemon: where the daemon leaves its API token,
// and the token read back. The daemon writes the file; the command line and the git remote
// helper read it, all by this one rule.
#include <filesystem>
#include <optional>
#include <string>

namespace mw_core::daemon_access {

// $HOME/.local/share/marrowfen/api.token when HOME is set and valid text, else
// "marrowfen-api.token" in the temporary folder.
std::filesystem::path api_token_path();
// "cluster.token" beside the API token file.
std::filesystem::path cluster_token_path();

// The token file's content trimmed of surrounding white space; nothing when the file cannot be
// read or holds only white space.
std::optional<std::string> read_api_token();

}  // namespace mw_core::daemon_access
