/*
 * Runs real child processes to check how commands are started, fed, captured, limited in time and
 * ended. Most tests describe a command and call run, which returns the status and captured output
 * or an error whose kind tells a failed start from a timeout or a cancel. Two tests use spawn
 * instead, because the child's life must be seen apart from the thread or process that started it.
 * Several change state of the whole test process, such as its environment or standard error, and
 * restore it before asserting on the result. The tests read /proc and so need Linux.
 */
#include "mw_core/process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "test_env.hpp"

using namespace mw_core::process;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    // printf adds no newline, so the captured texts can be compared exactly. A non-zero exit is
    // still a result, not an error: run has a value and the status carries the 3.
    Command cmd{.program = "sh", .args = {"-c", "printf out; printf err >&2; exit 3"}};
    auto r = run(cmd);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->status.to_string(), "exit status: 3");
}

TEST(Process, RunsInTheFolderWithTheAddedVariables) {
    mw_test::TempDir tmp;
    // The same variable is given twice and the later value wins, so the shell prints b. The folder
    // is compared in canonical form because the temporary path may contain symbolic links.
    Command cmd{.program = "sh", .args = {"-c", "pwd; echo $MW_X"}, .cwd = tmp.path(), .env = {{"MW_X", "a"}, {"MW_X", "b"}}};
    auto r = run(cmd);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, std::filesystem::canonical(tmp.path()).string() + "\nb\n");
}

TEST(Process, RemovedVariablesAndStreamsIntoFiles) {
    mw_test::TempDir tmp;
    ::setenv("MW_GONE", "secret", 1);
    ::setenv("MW_KEPT", "kept", 1);
    // The existing line must survive the run, which shows that the output file is appended to and
    // not truncated.
    std::ofstream(tmp.path() / "out.log") << "before\n";
    std::ofstream(tmp.path() / "err.log");
    // ${MW_GONE-unset} falls back only when the variable does not exist, so an empty value would
    // not pass for a removed one. MW_SET is both removed and set, to fix the order of the two
    // steps.
    Command cmd{.program = "sh",
                .args = {"-c", "echo \"${MW_GONE-unset} $MW_KEPT $MW_SET\"; echo oops >&2"},
                .env = {{"MW_SET", "set"}},
                .env_remove = {"MW_GONE", "MW_SET"},
                .out_file = tmp.path() / "out.log",
                .err_file = tmp.path() / "err.log"};
    auto r = run(cmd);
    ::unsetenv("MW_GONE");
    ::unsetenv("MW_KEPT");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->status.success());
    // Output sent to a file is not captured as well.
    EXPECT_EQ(r->out, "");
    std::stringstream out, err;
    out << std::ifstream(tmp.path() / "out.log").rdbuf();
    err << std::ifstream(tmp.path() / "err.log").rdbuf();
    // Removal applies to the inherited environment; what the command sets still arrives.
    EXPECT_EQ(out.str(), "before\nunset kept set\n");
    EXPECT_EQ(err.str(), "oops\n");
}

TEST(Process, PathWithOwnFolderFirst) {
    auto path = path_with_own_folder();
    ASSERT_TRUE(path.has_value());
    const auto own = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    const char* inherited = std::getenv("PATH");
    // Without an inherited PATH the result is the own folder followed by a bare colon.
    EXPECT_EQ(*path, own + ":" + (inherited ? inherited : ""));
}

TEST(Process, StartFailures) {
    mw_test::TempDir tmp;
    // A program that cannot be found is reported as a failed start with the system's error, not as
    // a child that exited with some code.
    auto missing = run(Command{.program = "mw-no-such-program"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, RunError::Kind::Start);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    // The program exists here; only the working folder is missing, and that too counts as a failed
    // start.
    auto no_dir = run(Command{.program = "true", .cwd = tmp.path() / "gone"});
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().kind, RunError::Kind::Start);
}

TEST(Process, TimeLimitKillsTheChildAndWhatItStarted) {
    mw_test::TempDir tmp;
    auto marker = tmp.path() / "grandchild.pid";
    // The shell puts a sleep in the background, records its pid and waits. Killing the shell alone
    // would leave that sleep running for 30 seconds, so the limit has to reach the grandchild too.
    Command cmd{.program = "sh",
                .args = {"-c", "sleep 30 & echo $! > " + marker.string() + "; wait"},
                .timeout = 300ms};
    auto start = std::chrono::steady_clock::now();
    auto r = run(cmd);
    // The bound lies far above the 300 ms limit, to allow for a slow machine, but well below the
    // 30 seconds of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::TimedOut);
    int pid = std::stoi(read_text(marker));
    // Gone, or a zombie waiting for a reaper that this container may not have.
    bool alive = true;
    // The kill may take a moment to show, so this polls for up to 50 times 20 ms, one second.
    for (int i = 0; i < 50 && alive; ++i) {
        std::this_thread::sleep_for(20ms);
        std::string stat;
        if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
            char buf[512] = {};
            stat.assign(buf, fread(buf, 1, sizeof buf - 1, f));
            fclose(f);
        }
        // The program name stands in parentheses and may itself contain spaces or parentheses, so
        // the search is for the last one. In "123 (sleep) S 1" it is at index 10 and the state
        // letter at 12. A vanished process leaves the text empty, which counts as not alive.
        auto close_paren = stat.rfind(')');
        alive = close_paren != std::string::npos && stat.size() > close_paren + 2 && stat[close_paren + 2] != 'Z';
    }
    EXPECT_FALSE(alive) << "the grandchild outlived the kill";
}

TEST(Process, CancelStopsTheRun) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread t([&] {
        std::this_thread::sleep_for(200ms);
        flag->store(true);
    });
    auto r = run(Command{.program = "sleep", .args = {"30"}, .out = Stdio::Null, .err = Stdio::Null, .cancel = flag});
    // The join comes before the assertions: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable terminates the program.
    t.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::Cancelled);
}

namespace {

// Whether the process has ended: gone, or a zombie waiting for a reaper that this container may
// not have. Waits up to five seconds for it.
bool ends_soon(int pid) {
    for (int i = 0; i < 250; ++i) {
        std::string stat;
        if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
            char buf[512] = {};
            stat.assign(buf, fread(buf, 1, sizeof buf - 1, f));
            fclose(f);
        }
        const auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos || stat.size() <= close_paren + 2 || stat[close_paren + 2] == 'Z') return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The process group of a process, from /proc.
int group_of(int pid) {
    // The process must still have its /proc entry, since the fields are counted from the closing
    // parenthesis of its name: state, parent, then group.
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    return pgrp;
}

}  // namespace

TEST(Process, InputIsFedWhileOutputIsRead) {
    // Far more than a pipe holds in either direction: feeding and draining must interleave.
    std::string input;
    // The lines add up to 428,890 bytes, against the usual Linux pipe capacity of 65,536. If all
    // input were written before any output was read, cat would block on its full output and both
    // sides would wait forever.
    for (int i = 0; i < 40000; ++i) input += "line " + std::to_string(i) + "\n";
    auto r = run(Command{.program = "cat", .input = input});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out, input);

    // A child that reads nothing: the input ends without a SIGPIPE and the run still succeeds.
    auto ignoring = run(Command{.program = "true", .input = std::string(1 << 20, 'x')});
    ASSERT_TRUE(ignoring.has_value());
    EXPECT_TRUE(ignoring->status.success());
}

TEST(Process, OutputIntoTheCallersStandardError) {
    mw_test::TempDir tmp;
    const auto file = tmp.path() / "stderr.txt";
    // Keeps a second descriptor for the real standard error, so that it can be put back once the
    // run is over, ahead of the assertions that may leave the test early.
    const int saved = ::dup(2);
    const int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(into, 0);
    ::dup2(into, 2);
    ::close(into);
    auto r = run(Command{.program = "sh", .args = {"-c", "echo to-out; echo to-err >&2"}, .out = Stdio::Stderr});
    ::dup2(saved, 2);
    ::close(saved);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "to-err\n");  // standard error itself is still captured
    EXPECT_EQ(read_text(file), "to-out\n");
}

TEST(Process, OwnProcessGroupUnlessAskedToStay) {
    // Field 5 of the stat line is the process group. Splitting on spaces works because the name
    // "sh" contains none. A group leader has a group equal to its own pid.
    auto own = run(Command{.program = "sh", .args = {"-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"}});
    ASSERT_TRUE(own.has_value());
    std::istringstream o(own->out);
    int pid = 0, group = 0;
    o >> pid >> group;
    EXPECT_EQ(group, pid);

    auto stays = run(Command{.program = "sh", .args = {"-c", "cut -d' ' -f5 /proc/$$/stat"}, .own_group = false});
    ASSERT_TRUE(stays.has_value());
    EXPECT_EQ(std::stoi(stays->out), ::getpgrp());
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
    // The kernel's parent-death signal follows the thread that forked: a child started from a
    // short-lived thread must not die when that thread ends.
    std::expected<Child, std::error_code> child;
    // The thread has been joined before the first read, while the 0.3 second sleep normally keeps
    // the child running, so a "done" shows that it survived the thread's end.
    std::thread([&] { child = spawn(Command{.program = "sh", .args = {"-c", "sleep 0.3; echo done"}, .err = Stdio::Null}); }).join();
    ASSERT_TRUE(child.has_value());
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(child->out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(child->out);
    // spawn leaves the pipe and the process to the caller: read to the end, close the descriptor,
    // then reap the child for its status.
    auto status = reap(child->pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string();
    EXPECT_EQ(out, "done\n");
}

TEST(Process, ChildDiesWithItsParent) {
    // A copy of this program starts a long child and is then killed with SIGKILL, which it
    // cannot catch: the kernel must end the child too.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ::close(report[0]);
        auto child = spawn(Command{.program = "sleep", .args = {"60"}, .out = Stdio::Null, .err = Stdio::Null});
        // A failed spawn is reported as -1, which the pid check in the test process turns into a
        // failure.
        const int pid = child ? child->pid : -1;
        (void)!::write(report[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    int pid = -1;
    // This read blocks until the pid arrives. The write end was closed here first, so if the copy
    // dies early the read returns 0 instead of hanging.
    ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(report[0]);
    ASSERT_GT(pid, 0);
    // The child leads its own group, so its end cannot come from a signal meant for the parent's
    // group.
    EXPECT_EQ(group_of(pid), pid);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    EXPECT_TRUE(ends_soon(pid)) << "the child outlived its parent";
    ::kill(pid, SIGKILL);
}

namespace {
// What coreutils `nice` says of itself, started here.
int child_niceness() {
    // Without arguments, nice prints the niceness it runs at. The fallback of -100 lies outside
    // the range of -20 to 19 and cannot be mistaken for a real value.
    auto r = run(Command{.program = "nice"});
    EXPECT_TRUE(r.has_value() && r->status.success());
    return r ? std::stoi(r->out) : -100;
}
}  // namespace

TEST(Process, LoweredChildrenRunBelowTheProgram) {
    // getpriority may return -1 as a valid niceness, so only errno, cleared beforehand, tells an
    // error.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // With at most 9, adding 5 gives at most 14, which stays clear of the ceiling of 19 tested
    // further down.
    ASSERT_LE(own, 9) << "the test needs room below its own priority";
    EXPECT_EQ(child_niceness(), own);
    {
        LowerChildPriority lowered(5);
        EXPECT_EQ(child_niceness(), own + 5);
        {
            // Scopes replace each other rather than add up: 0 inside 5 means no lowering at all,
            // and the 5 applies again once the inner scope ends.
            LowerChildPriority kept(0);  // the innermost scope holds
            EXPECT_EQ(child_niceness(), own);
        }
        EXPECT_EQ(child_niceness(), own + 5);
        {
            // Own niceness plus 40 exceeds what the system allows, so the child ends up at the
            // maximum of 19.
            LowerChildPriority far(40);
            EXPECT_EQ(child_niceness(), 19);
        }
        // Another thread's children are not lowered by this thread's scope.
        int other = -100;
        std::thread([&] { other = child_niceness(); }).join();
        EXPECT_EQ(other, own);
    }
    EXPECT_EQ(child_niceness(), own);
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);  // the program itself stays where it was
}
