#pragma once
// The daemon's pid file and the lock that says a daemon is running, and the panic log.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace marrowfen::daemon {

// "marrowfen.pid" in XDG_RUNTIME_DIR (an empty value gives the working folder), else in the
// temporary folder.
std::filesystem::path pidfile_path();
// The lock file beside the pid file. A running daemon holds a write lock on it for its whole
// life, so a pid file that no process locks is known to be stale.
std::filesystem::path lockfile_path(const std::filesystem::path& pidfile);

// Holds the daemon's lock for as long as it lives.
class PidLock {
public:
    PidLock(PidLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    PidLock& operator=(PidLock&&) = delete;
    ~PidLock();

    // Takes the lock. Fails with the pid of the daemon that holds it (0 when unknown), or with
    // -1 and errno set when the lock file cannot be opened.
    static std::expected<PidLock, pid_t> acquire(const std::filesystem::path& pidfile);

private:
    explicit PidLock(int fd) : fd_(fd) {}
    int fd_;
};

// The pid of the process that holds the daemon lock for `pidfile`, if any.
std::optional<pid_t> lock_holder(const std::filesystem::path& pidfile);

// The pid file's content as a pid: trimmed decimal, positive, fitting in 32 signed bits.
std::optional<pid_t> parse_pid(std::string_view text);

// Appends every crash of this process (uncaught exception, fatal signal) to "panics.log" in
// `data_dir`, with a stack trace.
void install_panic_hook(const std::filesystem::path& data_dir);
// Logs and appends one record for a failure caught at the top of a thread.
void record_panic(const std::string& message);

}  // namespace marrowfen::daemon
