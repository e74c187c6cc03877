#pragma once
// Helpers shared by the command entries (private to src/commands).
#include <expected>
#include <string>
#include <vector>

#include "cli/daemon_client.hpp"
#include "commands/run_command.hpp"
#include "mw_core/identity.hpp"

namespace marrowfen::commands {

// Ends the command with status 1 after a message already printed on standard error.
inline Outcome refuse() { return 1; }
inline Outcome fail(std::string message) { return std::unexpected(mw_core::ContextError(std::move(message))); }

// The identity of `--identity`, else identity_key_path(). A missing file is refused with the
// message that tells the user to run `init`; a bad file is an error value.
std::expected<mw_core::Identity, Outcome> load_identity(const Cli& cli);
// The key path load_identity reads.
std::filesystem::path identity_path(const Cli& cli);

// "{name}#{4 hex}" when a display name is set.
std::optional<std::string> name_tag(const mw_core::PeerId& id);

// load_config with its error as the command's outcome.
std::expected<mw_core::Config, Outcome> config_for(const Cli& cli);
// Runs a program found through PATH with an argument list (no shell) and waits: its exit status,
// or -1 when it could not be started or did not exit normally. `quiet` sends its output to
// /dev/null instead of the terminal.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}, bool quiet = false);

// Applies `change` to the configuration at the write-back path as that file is now, under its
// lock: a running daemon writes the same file, and neither may undo the other's edits. `loaded`
// (what config_for gave) stands in for a file that is not there.
Outcome update_config(const Cli& cli, const mw_core::Config& loaded, const std::function<void(mw_core::Config&)>& change);

// A byte count as the blob and collection commands print it: "1.5 KB", units of 1024.
std::string format_size(uint64_t bytes);

}  // namespace marrowfen::commands

// Unwraps an expected<T, Outcome>, or returns its outcome from the enclosing command.
#define MW_CMD_TRY(var, expr)                                  \
    auto var##_result = (expr);                                \
    if (!var##_result) return std::move(var##_result.error()); \
    auto& var = *var##_result
