#include "mw_transport/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string_view>
#include <tuple>

#include <fmt/core.h>

#include "mw_core/fs.hpp"

extern char** environ;

namespace mw_transport::process {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
};

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
    posix_spawnattr_t a;
    Attr() { posix_spawnattr_init(&a); }
    ~Attr() { posix_spawnattr_destroy(&a); }
};

std::vector<std::string> build_env(const Command& cmd) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (std::find(cmd.env_remove.begin(), cmd.env_remove.end(), name) == cmd.env_remove.end()) env.emplace_back(entry);
    }
    for (const auto& [key, value] : cmd.env) {
        std::string prefix = key + "=";
        std::erase_if(env, [&](const std::string& s) { return s.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    return env;
}

// Sets up one of the child's standard streams.
std::expected<void, std::error_code> wire(FileActions& fa, Stdio mode, int target, Pipe* pipe) {
    int rc = 0;
    switch (mode) {
        case Stdio::Inherit:
            return {};
        case Stdio::Null:
            rc = posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::Capture:
            rc = posix_spawn_file_actions_adddup2(&fa.fa, pipe->write.fd, target);
            break;
    }
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    return {};
}

ExitStatus decode(int wstatus) {
    ExitStatus s;
    if (WIFEXITED(wstatus)) {
        s.exited = true;
        s.code = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        s.code = WTERMSIG(wstatus);
    }
    return s;
}

void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::string ExitStatus::to_string() const {
    if (exited) return fmt::format("exit status: {}", code);
    const char* abbrev = sigabbrev_np(code);
    if (abbrev) return fmt::format("signal: {} (SIG{})", code, abbrev);
    return fmt::format("signal: {}", code);
}

std::string RunError::message() const {
    switch (kind) {
        case Kind::Start:
            return mw_core::fs::describe(ec);
        case Kind::TimedOut:
            return "timed out";
        case Kind::Cancelled:
            return "cancelled";
    }
    return "unknown";
}

Command git_command(const std::filesystem::path& repo, std::vector<std::string> args,
                    std::chrono::milliseconds timeout) {
    Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.cwd = repo.empty() ? std::filesystem::path(".") : repo;
    cmd.timeout = timeout;
    return cmd;
}

std::optional<std::string> path_with_own_folder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    const char* inherited = std::getenv("PATH");
    return exe.parent_path().string() + ":" + (inherited ? inherited : "");
}

void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::expected<Child, std::error_code> spawn(const Command& cmd) {
    Pipe in_pipe, out_pipe, err_pipe;
    for (auto [mode, pipe] : {std::pair{cmd.in_file ? Stdio::Null : cmd.in, &in_pipe}, {cmd.out_file ? Stdio::Null : cmd.out, &out_pipe},
                              {cmd.err_file ? Stdio::Null : cmd.err, &err_pipe}}) {
        if (mode != Stdio::Capture) continue;
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        *pipe = std::move(*p);
    }

    FileActions fa;
    if (cmd.in_file) {
        if (int rc = posix_spawn_file_actions_addopen(&fa.fa, 0, cmd.in_file->c_str(), O_RDONLY, 0); rc != 0)
            return std::unexpected(std::error_code(rc, std::generic_category()));
    } else if (cmd.in == Stdio::Capture) {
        if (int rc = posix_spawn_file_actions_adddup2(&fa.fa, in_pipe.read.fd, 0); rc != 0)
            return std::unexpected(std::error_code(rc, std::generic_category()));
    } else if (auto r = wire(fa, cmd.in, 0, nullptr); !r) {
        return std::unexpected(r.error());
    }
    for (auto [file, mode, target, pipe] : {std::tuple{&cmd.out_file, cmd.out, 1, &out_pipe}, {&cmd.err_file, cmd.err, 2, &err_pipe}}) {
        if (*file) {
            if (int rc = posix_spawn_file_actions_addopen(&fa.fa, target, (*file)->c_str(), O_WRONLY | O_APPEND, 0); rc != 0)
                return std::unexpected(std::error_code(rc, std::generic_category()));
        } else if (auto r = wire(fa, mode, target, pipe); !r) {
            return std::unexpected(r.error());
        }
    }
    if (!cmd.cwd.empty()) {
        int rc = posix_spawn_file_actions_addchdir_np(&fa.fa, cmd.cwd.c_str());
        if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    // Nothing but the three streams reaches the child: the daemon's sockets are not all
    // close-on-exec, and a child holding a client's connection would keep it open.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3); rc != 0)
        return std::unexpected(std::error_code(rc, std::generic_category()));

    // The child starts with default signal handling, whatever the daemon ignores or blocks.
    Attr attr;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr.a, &all);
    posix_spawnattr_setsigmask(&attr.a, &none);
    // Its own process group, so that a kill also reaches what it started (a clone's remote helper).
    posix_spawnattr_setpgroup(&attr.a, 0);
    posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_s;
    argv_s.push_back(cmd.program);
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = build_env(cmd);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cmd.program.c_str(), &fa.fa, &attr.a, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
    Child child;
    child.pid = pid;
    child.in = std::exchange(in_pipe.write.fd, -1);
    child.out = std::exchange(out_pipe.read.fd, -1);
    child.err = std::exchange(err_pipe.read.fd, -1);
    return child;
}

std::expected<Output, RunError> run(const Command& cmd) {
    if (cmd.in == Stdio::Capture && !cmd.in_file) return std::unexpected(RunError{RunError::Kind::Start, std::make_error_code(std::errc::invalid_argument)});
    auto started = spawn(cmd);
    if (!started) return std::unexpected(RunError{RunError::Kind::Start, started.error()});
    const pid_t pid = started->pid;
    Fd out_read(started->out), err_read(started->err);

    Output result;
    const auto deadline = cmd.timeout ? std::optional(Clock::now() + *cmd.timeout) : std::nullopt;
    std::optional<RunError::Kind> stop;
    char buf[65536];
    auto should_stop = [&]() -> std::optional<RunError::Kind> {
        if (cmd.cancel && cmd.cancel->load()) return RunError::Kind::Cancelled;
        if (deadline && Clock::now() >= *deadline) return RunError::Kind::TimedOut;
        return std::nullopt;
    };
    while (out_read.fd >= 0 || err_read.fd >= 0) {
        if ((stop = should_stop())) break;
        pollfd fds[2];
        nfds_t n = 0;
        if (out_read.fd >= 0) fds[n++] = {out_read.fd, POLLIN, 0};
        if (err_read.fd >= 0) fds[n++] = {err_read.fd, POLLIN, 0};
        // Short slices so that cancellation and the deadline are seen promptly.
        int slice = 100;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            slice = static_cast<int>(std::clamp<long long>(left, 0, 100));
        }
        int pr = ::poll(fds, n, slice);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Fd& fd = fds[i].fd == out_read.fd ? out_read : err_read;
            std::string& sink = &fd == &out_read ? result.out : result.err;
            ssize_t got = ::read(fd.fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
    }

    if (!stop) {
        // Both streams are closed (or none was captured): wait for the exit, still watching the
        // deadline and the cancel flag.
        const bool watched = deadline || cmd.cancel;
        for (;;) {
            int ws = 0;
            pid_t w = ::waitpid(pid, &ws, watched ? WNOHANG : 0);
            if (w == pid) {
                result.status = decode(ws);
                return result;
            }
            if (w < 0 && errno != EINTR) {
                result.status = ExitStatus{};
                return result;
            }
            if ((stop = should_stop())) break;
            if (w == 0) ::usleep(5000);
        }
    }
    kill_and_reap(pid);
    return std::unexpected(RunError{*stop, {}});
}

}  // namespace mw_transport::process
