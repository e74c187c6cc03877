#pragma once
// The sandbox of a local job, built in-process with namespaces and the kernel's mount API (no
// helper program). The job gets a fresh, read-only root holding only what is chosen for it: the
// system's own folders read-only (the installed tools stay usable, device nodes only in the
// minimal /dev), /etc without what only its owners may read (shadow, gshadow, private keys), the
// folder of the running program read-only, its job folder writable, a private /tmp and /dev/shm
// of a bounded size, a PID and IPC namespace of its own with a fresh /proc, optionally a network
// namespace of its own with only a loopback, a session of its own, and no capabilities and no new
// privileges. A root daemon runs the job as an unprivileged user; a daemon that is not root gets
// a user namespace that maps only its own uid and gid, so files keep their owner. The job's shell
// is the namespace's first process: when it ends, the kernel ends everything the job started, and
// its wait status tells an exit from a signal. It dies with the thread that started it.
// A root daemon builds that root once for jobs of the same layout and keeps it: each job runs on
// a copy of its mount namespace (made ahead), with only its own parts laid on it (/proc, /tmp,
// /dev/shm, its terminals, its folder and view); a cover the machine undid by replacing what it
// covered makes the next job build it again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mw_compute::local {

// The machine's folders a job sees by default: the system's own. A link among them (/bin to
// usr/bin) is shown as the same link.
const std::vector<std::filesystem::path>& system_folders();

struct SandboxLayout {
    std::filesystem::path job_dir;
    // Shown read-only at their own paths; missing ones are skipped. In /etc, entries that not
    // everyone may read (to two levels deep) are covered.
    std::vector<std::filesystem::path> system = system_folders();
    // Within what is shown, folders are covered by an empty tmpfs, files by an empty read-only
    // file; paths not shown anyway and the root are skipped, and nothing at or below the job
    // folder is hidden.
    std::vector<std::filesystem::path> hidden;
    // A file of the job folder shown read-only at another path (the job's view of the config).
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> view;
};

// One entry of the sandbox's fresh root, in the order they are made.
struct SandboxMount {
    enum class Kind {
        System,      // a folder or file of the machine, read-only
        Link,        // a symbolic link to `source`
        Dev,         // a tmpfs with the usual device nodes, pts, shm and fd links
        Proc,        // a fresh /proc of the namespace, its kernel settings read-only
        Tmpfs,       // the private /tmp
        OwnFolder,   // the folder of the running program, read-only, when no system folder holds it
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
    // The user and group the job runs as when the daemon is root (a daemon that is not root runs
    // it as itself). Its job folder must be theirs.
    uint32_t uid = 65534, gid = 65534;
    // The size of the one tmpfs that holds /tmp and /dev/shm, in MiB (0: the kernel's default).
    uint64_t tmp_size_mb = 0;
    // Opened for writing: the cgroup membership files the job joins before it starts.
    std::vector<int> cgroup_procs{};
    // Bounds set with setrlimit where no cgroup bounds the job (0: none): its data (the writable
    // private memory it maps; reservations without access, as runtimes make, do not count) in
    // bytes, and its number of processes. The kernel counts processes per user and user
    // namespace: a root daemon's job counts those of its user, a job of a daemon that is not
    // root those of its own user namespace, that is its own alone.
    uint64_t rlimit_data = 0, rlimit_nproc = 0;
    // A network namespace of its own, with only a loopback. When `listen_port` is set, a TCP
    // socket listening on 127.0.0.1 at that port inside it is handed back through `listener`.
    bool own_network = false;
    std::optional<uint16_t> listen_port{};
};

struct Sandboxed {
    int pid = -1;
    int listener = -1;  // owned by the caller; -1 when none was asked for
    // The job's mount namespace, held (-1: not), owned by the caller: while it is open, the job's
    // end does not wait for the kernel to take its mounts apart. Best closed off the way of its
    // result.
    int mount_ns = -1;
};

// Starts the command in a new sandbox and returns its pid (a child of the calling thread, which
// must outlive it and reap it). A set-up failure is returned as its cause, such as
// "sandbox: mount /proc: Operation not permitted".
std::expected<int, std::string> spawn_sandboxed(const SandboxCommand& command);
std::expected<Sandboxed, std::string> spawn_sandboxed_with(const SandboxCommand& command);

// Where a job sees the folder `own` of the running program: at its own path, or, when that lies
// in /tmp (each job has a /tmp of its own, whose listing must not show the machine's), at
// "/run/marrowfen/bin".
std::filesystem::path program_folder_in_job(const std::filesystem::path& own);

// The program `name` as the job's PATH finds it (an executable regular file), else /bin/`name`.
std::filesystem::path find_on_path(const std::string& name, const std::vector<std::string>& env);

}  // namespace mw_compute::local
