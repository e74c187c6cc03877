#pragma once
// The sandbox of a local job, built in-process with namespaces and the kernel's mount API (no
// helper program): the machine read-only (the installed tools stay usable, device nodes only in
// the minimal /dev), the job folder writable, a private /tmp, the node's own folders and files
// hidden, a PID namespace of its own with a fresh /proc and a minimal /dev, a session of its own,
// and no capabilities and no new privileges, even when the daemon runs as root (a daemon that is
// not root gets a user namespace that maps only its own uid and gid, so files keep their owner).
// The job's shell is the namespace's first process: when it ends, the kernel ends everything the
// job started, and its wait status tells an exit from a signal. It dies with the thread that
// started it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mw_compute::local {

struct SandboxLayout {
    std::filesystem::path job_dir;
    // Folders are covered by an empty tmpfs, files by an empty read-only file; missing ones and
    // the root are skipped, and nothing at or below the job folder is hidden.
    std::vector<std::filesystem::path> hidden;
    // A file of the job folder shown read-only at another path (the job's view of the config).
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> view;
};

// One mount of the sandbox after the machine is made read-only, in the order they are made.
struct SandboxMount {
    enum class Kind {
        Dev,         // a tmpfs with the usual device nodes, pts, shm and fd links
        Proc,        // a fresh /proc of the namespace, its kernel settings read-only
        Tmpfs,       // the private /tmp
        OwnFolder,   // the folder of the running program, read-only, when /tmp covers it
        HideFolder,  // an empty tmpfs over a folder
        HideFile,    // an empty read-only file over a file
        JobFolder,   // the job folder, writable
        View,        // `source` read-only at `target`
    };
    Kind kind;
    std::filesystem::path target;
    std::filesystem::path source{};
};

// The mounts for `layout`, resolved (links followed) and filtered as SandboxLayout says;
// `own_folder` is the folder of the running program (empty: none).
std::vector<SandboxMount> sandbox_mounts(const SandboxLayout& layout, const std::filesystem::path& own_folder);

struct SandboxCommand {
    SandboxLayout layout;
    std::filesystem::path cwd;
    std::vector<std::string> argv;  // argv[0] is looked up on the PATH of `env` (or is a path)
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    std::filesystem::path stdout_file, stderr_file;  // appended to; standard input is /dev/null
    // The folder kept visible as the running program's (none: the running program's own).
    std::optional<std::filesystem::path> own_folder{};
};

// Starts the command in a new sandbox and returns its pid (a child of the calling thread, which
// must outlive it and reap it). A set-up failure is returned as its cause, such as
// "sandbox: mount /proc: Operation not permitted".
std::expected<int, std::string> spawn_sandboxed(const SandboxCommand& command);

// The program `name` as the job's PATH finds it (an executable regular file), else /bin/`name`.
std::filesystem::path find_on_path(const std::string& name, const std::vector<std::string>& env);

}  // namespace mw_compute::local
