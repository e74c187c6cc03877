/*
 * Runs short shell scripts under watch_process_group and checks how it reports their end: a plain
 * exit, a signal, the time limit, the disk quota or a cancel. An exit gives the script's own
 * status, while the other endings give negative codes. Scripts that start a background sleep write
 * its pid to bg.pid in the temporary folder, so that a test can check afterwards that the child is
 * gone too.
 */
#include "job_process.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "mw_core/process.hpp"
#include "runner_fixture.hpp"

namespace mw_compute::local {
namespace {

using namespace std::chrono_literals;
using mw_runner_test::gone_soon;
using mw_runner_test::read_pid;
using mw_runner_test::TempDir;
using Kind = WaitOutcome::Kind;

// The script runs in dir, which is where relative names such as bg.pid land. A failed spawn marks
// the test as failed and returns -1.
int spawn_sh(const std::string& script, const std::filesystem::path& dir) {
    mw_core::process::Command cmd{.program = "sh", .args = {"-c", script}, .cwd = dir};
    cmd.out = cmd.err = mw_core::process::Stdio::Null;
    auto child = mw_core::process::spawn(cmd);
    EXPECT_TRUE(child.has_value());
    return child ? child->pid : -1;
}

TEST(WatchProcessGroup, ExitStatusAndSignals) {
    TempDir dir;
    struct Case {
        std::string script;
        Kind kind;
        int code;
    };
    // "$$" is the shell's own pid, so the watched process itself dies by the signal. Both signals
    // give -1.
    const Case cases[] = {
        {"exit 7", Kind::Exited, 7},
        {"true", Kind::Exited, 0},
        {"kill -KILL $$", Kind::Signaled, -1},
        {"kill -TERM $$", Kind::Signaled, -1},
    };
    for (const auto& c : cases) {
        auto out = watch_process_group(spawn_sh(c.script, dir.path()), {.time_limit = 10s});
        EXPECT_EQ(out.kind, c.kind) << c.script;
        EXPECT_EQ(out.exit_code(), c.code) << c.script;
    }
}

TEST(WatchProcessGroup, TimeLimitKillsTheWholeGroup) {
    TempDir dir;
    // Taken before the spawn, so the measured time cannot come out shorter than the limit.
    const auto start = std::chrono::steady_clock::now();
    auto out = watch_process_group(spawn_sh("sleep 30 & echo $! > bg.pid; sleep 30", dir.path()), {.time_limit = 1s});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.kind, Kind::TimedOut);
    EXPECT_EQ(out.exit_code(), -2);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    const pid_t bg = read_pid(dir.path() / "bg.pid");
    // Without a real pid the check below would prove nothing.
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(gone_soon(bg));
}

TEST(WatchProcessGroup, LeftoversEndWithTheJob) {
    TempDir dir;
    // The shell exits at once while its child would sleep on; the result is still a normal exit,
    // and the child must end as well.
    auto out = watch_process_group(spawn_sh("sleep 30 & echo $! > bg.pid; exit 0", dir.path()), {.time_limit = 10s});
    EXPECT_EQ(out.kind, Kind::Exited);
    const pid_t bg = read_pid(dir.path() / "bg.pid");
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(gone_soon(bg));
}

TEST(WatchProcessGroup, DiskQuotaKillsTheJob) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    // The file is 2 MiB against a quota of 1. The last sleep keeps the job alive until a disk
    // check, made every 300 ms, finds it.
    auto out = watch_process_group(
        spawn_sh("head -c 2097152 /dev/zero > big; sleep 30 & echo $! > bg.pid; sleep 30", dir.path()),
        {.time_limit = 20s, .watch_dir = dir.path(), .quota_mb = 1, .disk_interval = 300ms});
    EXPECT_EQ(out.kind, Kind::OverQuota);
    EXPECT_EQ(out.exit_code(), -3);
    EXPECT_EQ(out.detail, "job disk quota exceeded: 2MB used, 1MB allowed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(gone_soon(read_pid(dir.path() / "bg.pid")));
}

TEST(WatchProcessGroup, CancelKillsTheJob) {
    TempDir dir;
    std::atomic<bool> cancel = false;
    // The watch call blocks, so the flag has to be set from another thread, started beforehand.
    std::thread flip([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    auto out = watch_process_group(spawn_sh("sleep 30", dir.path()), {.time_limit = 20s, .cancel = &cancel});
    flip.join();
    // A cancel shares the code -1 with a signal; only the kind tells them apart.
    EXPECT_EQ(out.kind, Kind::Cancelled);
    EXPECT_EQ(out.exit_code(), -1);
}

}  // namespace
}  // namespace mw_compute::local
