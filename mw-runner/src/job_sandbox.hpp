#pragma once
// The bubblewrap sandbox of a local job: the machine read-only (the installed tools stay usable),
// the job folder writable, a private /tmp, the node's own folders and files hidden, a PID
// namespace of its own with a fresh /proc (the daemon's environment and other processes are not
// visible) that dies with the job, and no capabilities, even when the daemon runs as root.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw_compute::local {

inline constexpr std::string_view kSandboxProgram = "bwrap";
// Written by the reaper inside the sandbox: "exit N" or "signal N" of the job's shell, which
// bubblewrap's own status cannot tell apart.
inline constexpr std::string_view kExitStatusFile = "exit_status";

struct SandboxLayout {
    std::filesystem::path job_dir;
    // Folders are covered by an empty tmpfs, files by an empty read-only file; missing ones and
    // the root are skipped, and nothing at or below the job folder is hidden.
    std::vector<std::filesystem::path> hidden;
    // A file of the job folder shown read-only at another path (the job's view of the config).
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> view;
};

// "bwrap" arguments that run `command` (program and arguments) inside the sandbox, in `cwd`,
// through the reaper that records the shell's end in the job folder.
std::vector<std::string> sandbox_args(const SandboxLayout& layout, const std::filesystem::path& cwd,
                                      const std::vector<std::string>& command);

// The reaper's command (before the status file and the job's command): the program beside this
// one, or perl where it is missing.
std::vector<std::string> reaper_command();
std::vector<std::string> perl_reaper_command();

struct ShellEnd {
    bool signaled = false;
    int code = 0;  // the exit status, or the signal number
};
// "exit N" or "signal N"; none for anything else.
std::optional<ShellEnd> parse_exit_status(std::string_view text);

}  // namespace mw_compute::local
