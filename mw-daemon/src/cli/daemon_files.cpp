#include "cli/daemon_files.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include <fmt/core.h>

#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_core/utf8.hpp"

namespace marrowfen::daemon {

namespace fs = std::filesystem;

fs::path pidfile_path() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir && mw_core::utf8::is_valid(dir)) return fs::path(dir) / "marrowfen.pid";
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    return (ec ? fs::path("/tmp") : tmp) / "marrowfen.pid";
}

fs::path lockfile_path(const fs::path& pidfile) {
    auto p = pidfile;
    p += ".lock";
    return p;
}

PidLock::~PidLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {
struct flock whole_file(short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    return l;
}
}  // namespace

std::expected<PidLock, pid_t> PidLock::acquire(const fs::path& pidfile) {
    int fd = ::open(lockfile_path(pidfile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(-1);
    auto l = whole_file(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &l) == 0) return PidLock(fd);
    int err = errno;
    ::close(fd);
    if (err != EAGAIN && err != EACCES) {
        errno = err;
        return std::unexpected(-1);
    }
    return std::unexpected(lock_holder(pidfile).value_or(0));
}

std::optional<pid_t> lock_holder(const fs::path& pidfile) {
    int fd = ::open(lockfile_path(pidfile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto l = whole_file(F_WRLCK);
    int rc = ::fcntl(fd, F_GETLK, &l);
    ::close(fd);
    if (rc != 0 || l.l_type == F_UNLCK) return std::nullopt;
    return l.l_pid;
}

std::optional<pid_t> parse_pid(std::string_view text) {
    auto t = mw_core::identity::trim(text);
    int32_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || v <= 0 || t.front() == '+') return std::nullopt;
    return static_cast<pid_t>(v);
}

// ---- panic log ----

namespace {

char g_panic_log[4096];  // fixed storage: read from a signal handler
std::once_flag g_hook_once;

void append_record(const char* data, size_t len) {
    if (!g_panic_log[0]) return;
    int fd = ::open(g_panic_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, data, len);
    (void)ignored;
    ::close(fd);
}

std::string stack_trace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    std::string out;
    if (char** names = ::backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i) out += fmt::format("  {}: {}\n", i, names[i]);
        std::free(names);
    }
    return out;
}

void write_panic(const std::string& message, const std::string& location) {
    auto trace = stack_trace();
    mw_core::log::error("marrowfen::daemon", "panic: {} at {}\n{}", message, location, trace);
    auto record = fmt::format("panic: {} at {}\n{}\n", message, location, trace);
    append_record(record.data(), record.size());
}

void on_terminate() {
    std::string message = "non-string panic payload";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            message = ex.what();
        } catch (...) {
        }
    }
    write_panic(message, "<unknown>:0:0");
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// Only async-signal-safe calls here: the record is assembled in a stack buffer.
void on_fatal_signal(int sig) {
    char buf[256];
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE"
                       : sig == SIGILL ? "SIGILL" : "SIGABRT";
    size_t len = 0;
    for (const char* p : {"panic: fatal signal ", name, " at <unknown>:0:0\n"})
        for (; *p && len < sizeof buf; ++p) buf[len++] = *p;
    if (g_panic_log[0]) {
        int fd = ::open(g_panic_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, buf, len);
            void* frames[64];
            int n = ::backtrace(frames, 64);
            ::backtrace_symbols_fd(frames, n, fd);
            ignored = ::write(fd, "\n", 1);
            (void)ignored;
            ::close(fd);
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void install_panic_hook(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    auto path = (data_dir / "panics.log").string();
    if (path.size() >= sizeof g_panic_log) return;
    std::call_once(g_hook_once, [&] {
        std::memcpy(g_panic_log, path.c_str(), path.size() + 1);
        void* warm[1];
        ::backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
        std::set_terminate(on_terminate);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_fatal_signal);
    });
}

void record_panic(const std::string& message) { write_panic(message, "<unknown>:0:0"); }

}  // namespace marrowfen::daemon
