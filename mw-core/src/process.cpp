#include "mw_core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "mw_core/fs.hpp"
#include "mw_core/lock_rule.hpp"

extern char** environ;

namespace mw_core::process {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code last_error() { return {errno, std::generic_category()}; }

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
    int release() { return std::exchange(fd, -1); }
};

// Moves a descriptor to 3 or above, so that putting the child's standard streams in place never
// overwrites one of the sources (a daemon started with a closed stream hands out 0, 1 or 2).
std::expected<Fd, std::error_code> above_std(Fd fd) {
    if (fd.fd >= 3) return fd;
    const int moved = ::fcntl(fd.fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(last_error());
    return Fd(moved);
}

struct Pipe {
    Fd read, write;
};

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    Fd r(fds[0]), w(fds[1]);
    auto r3 = above_std(std::move(r));
    if (!r3) return std::unexpected(r3.error());
    auto w3 = above_std(std::move(w));
    if (!w3) return std::unexpected(w3.error());
    return Pipe{std::move(*r3), std::move(*w3)};
}

std::expected<Fd, std::error_code> open_file(const char* path, int flags) {
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return above_std(Fd(fd));
}

}  // namespace

std::vector<std::string> child_env(const Command& cmd) {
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

namespace {

// Where the program may be, in the order execvp would try: found on the daemon's own PATH.
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (;;) {
        const auto colon = dirs.find(':');
        const auto dir = dirs.substr(0, colon);
        out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return out;
}

// Everything the child does between vfork and exec, prepared beforehand: in between it shares
// the parent's memory and may only make system calls (no allocation, no locks, no libc state,
// no sanitizer interceptors).
struct Plan {
    std::vector<std::string> programs;
    std::vector<char*> argv;
    std::vector<char*> envp;
    int stdio[3] = {-1, -1, -1};  // the descriptor to put on 0, 1, 2; -1 keeps the inherited one
    const char* cwd = nullptr;
    bool own_group = true;
    pid_t parent = 0;
    std::optional<int> nice{};  // the child's nice value, when lowered
};

// The nice steps of children started by this thread (LowerChildPriority).
thread_local int child_nice_steps = 0;

// The kernel's own sigaction, for resetting every disposition without libc.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

[[noreturn]] void child_failed(volatile int* failure, int e) noexcept {
    *failure = e == 0 ? EINVAL : e;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

[[noreturn]] __attribute__((noinline)) void exec_child(const Plan& plan, volatile int* failure) noexcept {
    auto fail = [failure](int e) { child_failed(failure, e); };
    for (int target = 0; target < 3; ++target) {
        const int src = plan.stdio[target];
        if (src < 0) continue;
        if (src == target) {
            if (::syscall(SYS_fcntl, target, F_SETFD, 0) != 0) fail(errno);
        } else if (::syscall(SYS_dup3, src, target, 0) < 0) {
            fail(errno);
        }
    }
    if (plan.cwd && ::syscall(SYS_chdir, plan.cwd) != 0) fail(errno);
    // Lowering needs no privilege; a refusal leaves the child as it is, still fit to run.
    if (plan.nice) ::syscall(SYS_setpriority, PRIO_PROCESS, 0, *plan.nice);
    // Its own process group, so that a kill also reaches what it started (a clone's helper).
    if (plan.own_group && ::syscall(SYS_setpgid, 0, 0) != 0) fail(errno);
    // Dies with the spawning thread, which lives as long as the program; if the program is
    // already gone, the signal was missed and the child must not run at all.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
    if (static_cast<pid_t>(::syscall(SYS_getppid)) != plan.parent) child_failed(failure, ESRCH);
    // Nothing but the three streams reaches the child: the daemon's sockets are not all
    // close-on-exec, and a child holding a client's connection would keep it open.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
        for (int fd = 3; fd < 4096; ++fd) ::syscall(SYS_close, fd);
    // Default handling of every signal, whatever the daemon ignores or catches, then unblocked.
    KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < 65; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
    unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    int err = ENOENT;
    bool denied = false;
    for (const auto& program : plan.programs) {
        ::syscall(SYS_execve, program.c_str(), plan.argv.data(), plan.envp.data());
        err = errno;
        if (err == EACCES) denied = true;
        else if (err != ENOENT && err != ENOTDIR) break;
    }
    child_failed(failure, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

// vfork in a function of its own: the child never returns from it.
pid_t start_child(const Plan& plan, volatile int* failure) {
    const pid_t pid = ::vfork();
    if (pid == 0) exec_child(plan, failure);
    return pid;
}

// Children start on two threads: one for lowered children, one for all others, so that a
// lowered child waiting for the CPU before its exec (vfork holds its parent until then) holds
// up no other. A parent-death signal fires when the thread that forked ends, not the process,
// so children started on a short-lived worker thread would die with it; these threads live as
// long as the program and block every signal, so that no handler can run in a child that still
// shares its memory.
class Spawner {
  public:
    static Spawner& get(bool lowered) {
        static std::mutex guard;
        static Spawner* current[2] = {nullptr, nullptr};
        std::lock_guard lock(guard);
        // A forked copy of the program has no spawner thread: it starts its own.
        Spawner*& lane = current[lowered ? 1 : 0];
        if (!lane || lane->owner_ != ::getpid()) lane = new Spawner();
        return *lane;
    }

    std::expected<pid_t, std::error_code> spawn(const Plan& plan) {
        Request req{&plan};
        std::unique_lock lock(mutex_);
        queue_.push_back(&req);
        wake_.notify_one();
        done_.wait(lock, [&] { return req.done; });
        if (req.pid < 0) return std::unexpected(std::error_code(req.error, std::generic_category()));
        return req.pid;
    }

  private:
    struct Request {
        const Plan* plan;
        pid_t pid = -1;
        int error = 0;
        bool done = false;
    };

    Spawner() : owner_(::getpid()) {
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        std::thread([this] { loop(); }).detach();
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void loop() {
        for (;;) {
            Request* req = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                req = queue_.front();
                queue_.pop_front();
            }
            volatile int failure = 0;
            const pid_t pid = start_child(*req->plan, &failure);
            int error = pid < 0 ? errno : failure;
            if (pid > 0 && failure != 0) {
                int ws = 0;
                while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
                }
            }
            {
                std::lock_guard lock(mutex_);
                req->pid = error == 0 ? pid : -1;
                req->error = error;
                req->done = true;
            }
            done_.notify_all();
        }
    }

    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Request*> queue_;
};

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

void kill_and_reap(pid_t pid, bool own_group) {
    if (own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
}

// Starts the command with standard input as `in` (run() turns `input` into a pipe).
std::expected<Child, std::error_code> start(const Command& cmd, Stdio in) {
    lock_rule::slow_work(cmd.program);
    Plan plan;
    plan.own_group = cmd.own_group;
    plan.parent = ::getpid();
    std::vector<Fd> child_side;  // the child's ends, closed here once it has started
    Pipe pipes[3];
    auto wire = [&](int target, Stdio mode, const std::optional<std::filesystem::path>& file) -> std::expected<void, std::error_code> {
        if (file) {
            auto fd = open_file(file->c_str(), target == 0 ? O_RDONLY : O_WRONLY | O_APPEND);
            if (!fd) return std::unexpected(fd.error());
            plan.stdio[target] = fd->fd;
            child_side.push_back(std::move(*fd));
            return {};
        }
        switch (mode) {
            case Stdio::Inherit:
                return {};
            case Stdio::Stderr:
                if (target == 1) plan.stdio[1] = 2;
                return {};
            case Stdio::Null: {
                auto fd = open_file("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
                if (!fd) return std::unexpected(fd.error());
                plan.stdio[target] = fd->fd;
                child_side.push_back(std::move(*fd));
                return {};
            }
            case Stdio::Capture: {
                auto p = make_pipe();
                if (!p) return std::unexpected(p.error());
                pipes[target] = std::move(*p);
                Fd& theirs = target == 0 ? pipes[0].read : pipes[target].write;
                plan.stdio[target] = theirs.fd;
                child_side.push_back(std::move(theirs));
                return {};
            }
        }
        return {};
    };
    if (auto r = wire(0, in, cmd.in_file); !r) return std::unexpected(r.error());
    if (auto r = wire(1, cmd.out, cmd.out_file); !r) return std::unexpected(r.error());
    if (auto r = wire(2, cmd.err, cmd.err_file); !r) return std::unexpected(r.error());
    if (!cmd.cwd.empty()) plan.cwd = cmd.cwd.c_str();

    plan.programs = program_candidates(cmd.program);
    std::vector<std::string> argv_s;
    argv_s.push_back(cmd.program);
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    for (auto& a : argv_s) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    auto env_s = child_env(cmd);
    for (auto& e : env_s) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);

    if (child_nice_steps > 0) {
        errno = 0;
        const int own = ::getpriority(PRIO_PROCESS, 0);
        plan.nice = std::min(19, (errno == 0 ? own : 0) + child_nice_steps);
    }
    auto pid = Spawner::get(plan.nice.has_value()).spawn(plan);
    if (!pid) return std::unexpected(pid.error());
    Child child;
    child.pid = *pid;
    child.in = pipes[0].write.release();
    child.out = pipes[1].read.release();
    child.err = pipes[2].read.release();
    return child;
}

// How long one wait may block: until the deadline, and in short slices while a cancel flag
// must be watched (-1: no limit).
int wait_slice(const std::optional<Clock::time_point>& deadline, bool watch_cancel) {
    long long ms = -1;
    if (deadline)
        ms = std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count(), 0, INT_MAX);
    if (watch_cancel) ms = ms < 0 ? 100 : std::min(ms, 100LL);
    return static_cast<int>(ms);
}

}  // namespace

LowerChildPriority::LowerChildPriority(int steps) : previous_(std::exchange(child_nice_steps, std::max(0, steps))) {}

LowerChildPriority::~LowerChildPriority() { child_nice_steps = previous_; }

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

int open_pidfd(int pid) {
#if defined(SYS_pidfd_open)
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

std::expected<ExitStatus, std::error_code> reap(int pid) {
    int ws = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &ws, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) return std::unexpected(last_error());
    return decode(ws);
}

std::expected<Child, std::error_code> spawn(const Command& cmd) {
    if (cmd.in == Stdio::Stderr) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return start(cmd, cmd.in);
}

namespace {

// Why a run ends before its child does: cancelled, or past its deadline; nothing while neither.
std::optional<RunError::Kind> stop_reason(const Command& cmd, const std::optional<Clock::time_point>& deadline) {
    if (cmd.cancel && cmd.cancel->load()) return RunError::Kind::Cancelled;
    if (deadline && Clock::now() >= *deadline) return RunError::Kind::TimedOut;
    return std::nullopt;
}

// Feeds the child its input and gathers what it writes until every stream is closed, or until the
// run is to stop (the reason returned).
std::optional<RunError::Kind> pump_streams(const Command& cmd, const std::optional<Clock::time_point>& deadline, Fd& in_write,
                                           Fd& out_read, Fd& err_read, std::string_view input, Output& result) {
    char buf[65536];
    while (out_read.fd >= 0 || err_read.fd >= 0 || in_write.fd >= 0) {
        if (auto stop = stop_reason(cmd, deadline)) return stop;
        pollfd fds[3];
        nfds_t n = 0;
        if (out_read.fd >= 0) fds[n++] = {out_read.fd, POLLIN, 0};
        if (err_read.fd >= 0) fds[n++] = {err_read.fd, POLLIN, 0};
        if (in_write.fd >= 0) fds[n++] = {in_write.fd, POLLOUT, 0};
        const int pr = ::poll(fds, n, wait_slice(deadline, cmd.cancel != nullptr));
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].fd == in_write.fd) {
                if (!(fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
                const ssize_t put = ::write(in_write.fd, input.data(), input.size());
                if (put > 0) input.remove_prefix(static_cast<size_t>(put));
                // A child that stops reading ends its input; what it has read still counts.
                if (input.empty() || (put < 0 && errno != EINTR && errno != EAGAIN)) in_write.reset();
                continue;
            }
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Fd& fd = fds[i].fd == out_read.fd ? out_read : err_read;
            std::string& sink = &fd == &out_read ? result.out : result.err;
            const ssize_t got = ::read(fd.fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        }
    }
    return std::nullopt;
}

// Reaps the child into `result` once it exits; the reason when the run is to stop first.
std::optional<RunError::Kind> wait_for_exit(const Command& cmd, const std::optional<Clock::time_point>& deadline, pid_t pid,
                                            Output& result) {
    // The streams are closed (or none was captured): wait for the exit on the process's
    // descriptor, still watching the deadline and the cancel flag.
    Fd pidfd(open_pidfd(pid));
    const bool watched = deadline || cmd.cancel;
    for (;;) {
        bool ended = false;
        if (pidfd.fd >= 0) {
            pollfd p{pidfd.fd, POLLIN, 0};
            const int r = ::poll(&p, 1, wait_slice(deadline, cmd.cancel != nullptr));
            ended = r > 0 || (r < 0 && errno != EINTR);
        } else if (!watched) {
            ended = true;
        } else {
            // Kernels without process descriptors: look again after a short sleep.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                ended = true;
            else
                ::usleep(5000);
        }
        if (ended) {
            auto status = reap(pid);
            result.status = status ? *status : ExitStatus{};
            return std::nullopt;
        }
        if (auto stop = stop_reason(cmd, deadline)) return stop;
    }
}

}  // namespace

std::expected<Output, RunError> run(const Command& cmd) {
    const bool feed = cmd.input.has_value() && !cmd.in_file;
    if ((cmd.in == Stdio::Capture && !cmd.in_file && !feed) || cmd.in == Stdio::Stderr)
        return std::unexpected(RunError{RunError::Kind::Start, std::make_error_code(std::errc::invalid_argument)});
    if (feed) ignore_sigpipe();
    auto started = start(cmd, feed ? Stdio::Capture : cmd.in);
    if (!started) return std::unexpected(RunError{RunError::Kind::Start, started.error()});
    const pid_t pid = started->pid;
    Fd in_write(started->in), out_read(started->out), err_read(started->err);
    std::string_view input = feed ? std::string_view(*cmd.input) : std::string_view();
    if (in_write.fd >= 0) {
        if (input.empty()) in_write.reset();
        else ::fcntl(in_write.fd, F_SETFL, ::fcntl(in_write.fd, F_GETFL) | O_NONBLOCK);
    }

    Output result;
    const auto deadline = cmd.timeout ? std::optional(Clock::now() + *cmd.timeout) : std::nullopt;
    std::optional<RunError::Kind> stop = pump_streams(cmd, deadline, in_write, out_read, err_read, input, result);

    if (!stop) {
        stop = wait_for_exit(cmd, deadline, pid, result);
        if (!stop) return result;
    }
    kill_and_reap(pid, cmd.own_group);
    return std::unexpected(RunError{*stop, {}});
}

}  // namespace mw_core::process
