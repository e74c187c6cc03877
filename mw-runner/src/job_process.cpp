#include "job_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "mw_runner/disk_quota.hpp"
#include "mw_core/process.hpp"

namespace mw_compute::local {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the leader has ended, waiting at most `slice`; it stays unreaped (a zombie), so its
// group id cannot be reused before the group is killed.
bool ended_within(pid_t pid, int pidfd, std::chrono::milliseconds slice) {
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(slice.count(), 0)));
        return r > 0;
    }
    const auto until = Clock::now() + slice;
    for (;;) {
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid) return true;
        if (r < 0 && errno != EINTR) return true;  // reaped elsewhere: let the reap report it
        if (Clock::now() >= until) return false;
        ::usleep(2000);
    }
}

WaitOutcome kill_and_reap(pid_t pid, WaitOutcome outcome, bool decode) {
    // The group kill reaches what the leader started in its group. A sandboxed leader is the
    // first process of its PID namespace: the kernel ends everything else in it before the
    // leader can be reaped, so nothing of the job runs once this returns.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int ws = 0;
    pid_t r;
    struct rusage ru{};
    while ((r = ::wait4(pid, &ws, 0, &ru)) < 0 && errno == EINTR) {
    }
    if (r == pid) {
        auto usec = [](const timeval& t) { return static_cast<uint64_t>(t.tv_sec) * 1'000'000 + static_cast<uint64_t>(t.tv_usec); };
        outcome.cpu_usec = usec(ru.ru_utime) + usec(ru.ru_stime);
        outcome.max_rss_bytes = static_cast<uint64_t>(ru.ru_maxrss) * 1024;  // kilobytes
    }
    if (!decode) return outcome;
    if (r < 0) return WaitOutcome{WaitOutcome::Kind::WaitFailed, 0, std::strerror(errno)};
    outcome.kind = WIFEXITED(ws) ? WaitOutcome::Kind::Exited : WaitOutcome::Kind::Signaled;
    outcome.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 0;
    return outcome;
}

}  // namespace

int WaitOutcome::exit_code() const {
    switch (kind) {
        case Kind::Exited: return status;
        case Kind::TimedOut: return -2;
        case Kind::OverQuota: return -3;
        case Kind::Signaled:
        case Kind::OverLimit:
        case Kind::WaitFailed:
        case Kind::Cancelled: return -1;
    }
    return -1;
}

WaitOutcome watch_process_group(int pid, const ProcessWatch& watch) {
    const auto start = Clock::now();
    const auto deadline = start + watch.time_limit;
    auto next_disk = start + watch.disk_interval;
    // The first look one interval in: walking /proc costs more than a short job takes, and a tree
    // that has just started has used nothing yet.
    auto next_sample = start + watch.sample_interval;
    const bool measure_disk = watch.quota_mb > 0 || watch.disk_seen;
    const int pidfd = mw_core::process::open_pidfd(pid);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{pidfd};

    for (;;) {
        const auto now = Clock::now();
        if (watch.cancel && watch.cancel->load()) return kill_and_reap(pid, {WaitOutcome::Kind::Cancelled, 0, {}}, false);
        if (now >= deadline) return kill_and_reap(pid, {WaitOutcome::Kind::TimedOut, 0, {}}, false);
        if (watch.breach)
            if (auto reason = watch.breach()) return kill_and_reap(pid, {WaitOutcome::Kind::OverLimit, 0, std::move(*reason)}, false);
        if (watch.sample && now >= next_sample) {
            watch.sample();
            next_sample = now + watch.sample_interval;
        }
        if (measure_disk && now >= next_disk) {
            const uint64_t extra = watch.extra_disk_bytes ? watch.extra_disk_bytes() : 0;
            const uint64_t folder = runner::dir_size_bytes(watch.watch_dir);
            const uint64_t used = folder > UINT64_MAX - extra ? UINT64_MAX : folder + extra;
            if (watch.disk_seen) watch.disk_seen(used);
            if (watch.quota_mb > 0)
                if (auto quota = runner::check_disk_quota(used, watch.quota_mb); !quota)
                    return kill_and_reap(pid, {WaitOutcome::Kind::OverQuota, 0, quota.error().message()}, false);
            next_disk = Clock::now() + watch.disk_interval;
            continue;
        }
        // Short slices keep the cancel flag responsive; the leader's end wakes the poll at once.
        auto wake = std::min(deadline, now + std::chrono::milliseconds(250));
        if (measure_disk) wake = std::min(wake, next_disk);
        if (watch.sample) wake = std::min(wake, std::max(next_sample, now + std::chrono::milliseconds(1)));
        const auto slice = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
        if (ended_within(pid, pidfd, slice)) {
            WaitOutcome ended = kill_and_reap(pid, {}, true);
            // A process the kernel ended at a bound may take the shell with it, or not.
            if (watch.breach)
                if (auto reason = watch.breach())
                    return {WaitOutcome::Kind::OverLimit, 0, std::move(*reason), ended.cpu_usec, ended.max_rss_bytes};
            return ended;
        }
    }
}

}  // namespace mw_compute::local
