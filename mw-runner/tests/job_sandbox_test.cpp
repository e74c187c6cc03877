#include "job_sandbox.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "runner_fixture.hpp"

namespace mw_compute::local {
namespace {

using namespace std::chrono_literals;
using mw_runner_test::TempDir;
using mw_runner_test::in_forked_copy;
using mw_runner_test::write_file;
namespace fs = std::filesystem;

extern "C" char** environ;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> daemon_env() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

// A job folder with its log files, and a sandboxed `sh -c SCRIPT` in it.
struct Job {
    TempDir dir;
    fs::path job_dir = fs::weakly_canonical(dir.path()) / "j1";
    Job() {
        write_file(job_dir / "out.log", "");
        write_file(job_dir / "err.log", "");
    }
    SandboxCommand command(const std::string& script) const {
        return SandboxCommand{.layout = {.job_dir = job_dir, .hidden = {}, .view = std::nullopt},
                              .cwd = job_dir,
                              .argv = {"sh", "-c", script},
                              .env = daemon_env(),
                              .stdout_file = job_dir / "out.log",
                              .stderr_file = job_dir / "err.log"};
    }
    std::string out() const { return read_all(job_dir / "out.log"); }
};

int wait_status(int pid) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return ws;
}

// The fresh root holds the chosen folders (a link among them as a link, missing ones skipped),
// then /dev, /proc and /tmp, the program's folder where nothing shown holds it, the hidden
// entries that something shown holds (outer folders first; the root, missing paths and anything
// at or below the job folder stay as they are), the job folder and the view.
TEST(JobSandbox, FreshRootLayout) {
    TempDir dir;
    const auto base = fs::weakly_canonical(dir.path());
    write_file(base / "sys" / "data" / "identity.key", "k");
    write_file(base / "sys" / "api.token", "t");
    write_file(base / "outside" / "secret", "s");
    write_file(base / "conf" / "config.toml", "c");
    write_file(base / "tool", "t");
    const auto job = base / "sys" / "data" / "jobs" / "j1";
    fs::create_directories(job / "workspace");
    fs::create_symlink(base / "sys", base / "sys-link");
    SandboxLayout layout{.job_dir = job,
                         .system = {base / "sys", base / "sys-link", base / "missing", base / "tool", "/", base / "sys"},
                         .hidden = {base / "sys" / "data", base / "sys-link" / "data", "/", base / "missing",
                                    base / "sys" / "api.token", job, job / "workspace", base / "outside" / "secret"},
                         .view = std::pair{job / "config.toml", base / "conf" / "config.toml"}};
    using K = SandboxMount::Kind;
    using Row = std::tuple<K, fs::path, fs::path>;
    struct Case {
        std::string name;
        fs::path own;
        std::vector<Row> own_rows;
    };
    const Case cases[] = {
        {"own folder elsewhere", "/usr/lib/marrowfen", {{K::OwnFolder, "/usr/lib/marrowfen", "/usr/lib/marrowfen"}}},
        {"own folder shown already", base / "sys" / "bin", {}},
        {"no own folder", "", {}},
    };
    for (const auto& c : cases) {
        std::vector<Row> want = {{K::System, base / "sys", base / "sys"},
                                 {K::Link, base / "sys-link", base / "sys"},
                                 {K::System, base / "tool", base / "tool"},
                                 {K::Dev, "/dev", ""},
                                 {K::Proc, "/proc", ""},
                                 {K::Tmpfs, "/tmp", ""}};
        want.insert(want.end(), c.own_rows.begin(), c.own_rows.end());
        want.insert(want.end(), {{K::HideFolder, base / "sys" / "data", ""},
                                 {K::HideFile, base / "sys" / "api.token", "/dev/null"},
                                 {K::JobFolder, job, job},
                                 {K::View, base / "conf" / "config.toml", job / "config.toml"}});
        std::vector<Row> got;
        for (const auto& m : sandbox_mounts(layout, c.own)) got.emplace_back(m.kind, m.target, m.source);
        EXPECT_EQ(got, want) << c.name;
    }
}

// In /etc, what not everyone may read is covered, down to two levels; the rest is shown.
TEST(JobSandbox, EtcWithoutWhatOnlyItsOwnersRead) {
    std::vector<fs::path> closed, open;
    for (const auto& e : fs::directory_iterator("/etc")) {
        struct stat st{};
        if (::lstat(e.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        const bool to_all = S_ISDIR(st.st_mode) ? (st.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH) : (st.st_mode & S_IROTH) != 0;
        (to_all ? open : closed).push_back(e.path());
    }
    if (closed.empty()) GTEST_SKIP() << "everything in /etc here is open to all";
    std::set<fs::path> hidden;
    for (const auto& m : sandbox_mounts({.job_dir = "/nonexistent/j1", .system = {"/etc"}, .hidden = {}, .view = std::nullopt}, ""))
        if (m.kind == SandboxMount::Kind::HideFile || m.kind == SandboxMount::Kind::HideFolder) hidden.insert(m.target);
    for (const auto& p : closed) EXPECT_TRUE(hidden.count(p)) << p;
    for (const auto& p : open) EXPECT_FALSE(hidden.count(p)) << p;
}

// The shell is the sandbox's first process: its wait status tells an exit from a signal, and the
// orphans it leaves change nothing.
TEST(JobSandbox, TellsAnExitFromASignal) {
    struct Case {
        std::string name;
        std::string script;
        bool kill_from_outside;
        bool exited;
        int code;  // the exit status, or the signal
    };
    const Case cases[] = {
        {"exit 7", "exit 7", false, true, 7},
        {"exit 137", "exit 137", false, true, 137},
        {"killed from outside", "sleep 30", true, false, SIGKILL},
        {"orphans", "(sleep 0.2 &) ; sleep 0.1 & exit 3", false, true, 3},
        // A signal from inside cannot end the namespace's first process.
        {"killed from inside", "kill -KILL $$; exit 4", false, true, 4},
    };
    for (const auto& c : cases) {
        Job job;
        auto pid = spawn_sandboxed(job.command(c.script));
        ASSERT_TRUE(pid) << c.name << ": " << pid.error();
        if (c.kill_from_outside) {
            std::this_thread::sleep_for(100ms);
            ::kill(*pid, SIGKILL);
        }
        const int ws = wait_status(*pid);
        EXPECT_EQ(WIFEXITED(ws), c.exited) << c.name;
        EXPECT_EQ(c.exited ? WEXITSTATUS(ws) : WTERMSIG(ws), c.code) << c.name;
    }
}

// What a job sees of the machine: a minimal /dev, a fresh /proc with itself as its first process
// in a session of its own and the kernel's settings in it read-only (a root job has no user
// namespace, and file modes alone would let it set the core dump helper), a private /tmp of mode
// 1777, no capability of any kind and no way to gain one.
TEST(JobSandbox, DevProcAndCapabilities) {
    Job job;
    auto pid = spawn_sandboxed(job.command(
        "LC_ALL=C ls -A /dev | tr '\\n' ' '; echo\n"
        "echo x > /dev/null && head -c 4 /dev/zero | wc -c && test -c /dev/urandom && test -c /dev/pts/ptmx && echo devices\n"
        "readlink /dev/stdout /dev/ptmx | tr '\\n' ' '; echo\n"
        "tr '\\0' '\\n' < /proc/1/cmdline | head -2 | tr '\\n' ' '; echo\n"
        "awk '{print $1, $6}' /proc/1/stat\n"
        "echo /proc/[0-9]*\n"
        "stat -c %a /tmp\n"
        "for f in /proc/sys/kernel/core_pattern /proc/sysrq-trigger; do test -w $f && echo $f-writable; done\n"
        "grep -E '^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs)' /proc/self/status | tr '\\t' ' '\n"));
    ASSERT_TRUE(pid) << pid.error();
    const int ws = wait_status(*pid);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(job.job_dir / "err.log");
    EXPECT_EQ(job.out(),
              "fd full null ptmx pts random shm stderr stdin stdout tty urandom zero \n"
              "4\ndevices\n/proc/self/fd/1 pts/ptmx \nsh -c \n1 1\n/proc/1\n1777\n"
              "CapInh: 0000000000000000\nCapPrm: 0000000000000000\nCapEff: 0000000000000000\n"
              "CapBnd: 0000000000000000\nCapAmb: 0000000000000000\nNoNewPrivs: 1\n");
}

// Device nodes open only in the minimal /dev: one found elsewhere (in the job's own folder)
// stays closed, even when it is /dev/null's twin.
TEST(JobSandbox, DeviceNodesOnlyInDev) {
    Job job;
    // In the job folder, the one place of the machine the job may write.
    const fs::path base = job.job_dir;
    struct stat null_st{};
    ASSERT_EQ(::stat("/dev/null", &null_st), 0);
    const fs::path node = base / "null";
    if (::mknod(node.c_str(), S_IFCHR | 0666, null_st.st_rdev) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    // The twin works outside the sandbox, so only the sandbox can stop it.
    ASSERT_EQ(read_all(node), "");
    auto pid = spawn_sandboxed(job.command("test -c " + node.string() + " && echo seen\n"
                                           "cat " + node.string() + " 2>/dev/null && echo opened || echo refused\n"
                                           "echo x > /dev/null && echo dev-null-works\n"));
    ASSERT_TRUE(pid) << pid.error();
    const int ws = wait_status(*pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(job.job_dir / "err.log");
    EXPECT_EQ(job.out(), "seen\nrefused\ndev-null-works\n");
}

// A set-up step that fails comes back as its cause, and nothing runs.
TEST(JobSandbox, SetUpFailuresNameTheirStep) {
    struct Case {
        std::string name;
        // Changes the command and returns the error it must give.
        std::function<std::string(SandboxCommand&)> change;
    };
    const Case cases[] = {
        {"missing working folder",
         [](SandboxCommand& c) {
             c.cwd = c.layout.job_dir / "nope";
             return std::string("sandbox: change folder: No such file or directory");
         }},
        {"missing program",
         [](SandboxCommand& c) {
             c.argv[0] = "/nonexistent/sh";
             return std::string("sandbox: exec /nonexistent/sh: No such file or directory");
         }},
        {"view of a missing file",
         [](SandboxCommand& c) {
             c.layout.view = std::pair{c.layout.job_dir / "nope", c.layout.job_dir / "view.toml"};
             return "sandbox: bind " + (c.layout.job_dir / "view.toml").string() + ": No such file or directory";
         }},
    };
    for (const auto& c : cases) {
        Job job;
        auto cmd = job.command("echo ran");
        const std::string want = c.change(cmd);
        auto r = spawn_sandboxed(cmd);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), want) << c.name;
        EXPECT_EQ(job.out(), "") << c.name;
    }
}

// The program's own folder in the machine's /tmp stays visible (jobs run its command line), at
// "/run/marrowfen/bin": nothing of the machine's /tmp shows in the job's, not even the path.
TEST(JobSandbox, OwnFolderUnderThePrivateTmp) {
    Job job;
    char tmpl[] = "/tmp/mw-own-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } remove{tmpl};
    write_file(fs::path(tmpl) / "bin" / "tool", "the tool\n");
    write_file(fs::path(tmpl) / "other", "not for jobs\n");
    auto cmd = job.command("cat /run/marrowfen/bin/tool; test -e " + std::string(tmpl) + " || echo not-in-tmp; cat " + std::string(tmpl) + "/other 2>/dev/null || echo hidden; "
                           "touch /run/marrowfen/bin/new 2>/dev/null || echo read-only");
    cmd.own_folder = fs::path(tmpl) / "bin";
    auto pid = spawn_sandboxed(cmd);
    ASSERT_TRUE(pid) << pid.error();
    const int ws = wait_status(*pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_EQ(job.out(), "the tool\nnot-in-tmp\nhidden\nread-only\n");
}

// Within what is shown, hidden folders read as empty and hidden files as empty files, and nothing
// a job writes there reaches the real ones (a root daemon's job cannot write there at all); the
// view shows the job's own file read-only at the hidden path.
TEST(JobSandbox, HidesFoldersAndFiles) {
    // The configuration hidden as a file, or inside a hidden folder where the view's mount point
    // must first be made.
    for (const bool folder : {false, true}) {
        Job job;
        // Outside /tmp, which every job has of its own anyway.
        const TempDir scratch("/var/tmp");
        ASSERT_FALSE(scratch.path().empty());
        const fs::path base = scratch.path();
        fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
        write_file(base / "data" / "identity.key", "key-51d0");
        write_file(base / "api.token", "token-9e2a");
        write_file(base / "conf" / "config.toml", "secret = 1\n");
        write_file(base / "conf" / "identity.key", "key-51d0");
        write_file(base / "open.txt", "visible\n");
        write_file(job.job_dir / "view.toml", "view = 1\n");
        auto cmd = job.command(
            "cd " + base.string() + "\n"
            "ls -A data | wc -l; wc -c < api.token; cat open.txt; cat conf/config.toml; ls conf | tr '\\n' ' '; echo\n"
            "touch data/new 2>/dev/null; ls -A data | wc -l\n"
            "echo x > api.token; echo y > conf/config.toml 2>/dev/null || echo view-read-only\n");
        // The scratch folder shown as a system folder would be, with parts of it hidden.
        cmd.layout.system.push_back(base);
        cmd.layout.hidden = {base / "data", base / "api.token", folder ? base / "conf" : base / "conf" / "config.toml"};
        cmd.layout.view = std::pair{job.job_dir / "view.toml", base / "conf" / "config.toml"};
        auto pid = spawn_sandboxed(cmd);
        ASSERT_TRUE(pid) << pid.error();
        const int ws = wait_status(*pid);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(job.job_dir / "err.log");
        EXPECT_EQ(job.out(), std::string("0\n0\nvisible\nview = 1\n") + (folder ? "config.toml \n" : "config.toml identity.key \n") +
                                 (::geteuid() == 0 ? "0\n" : "1\n") + "view-read-only\n")
            << folder;
        EXPECT_EQ(read_all(base / "api.token"), "token-9e2a");
        EXPECT_EQ(read_all(base / "conf" / "config.toml"), "secret = 1\n");
        EXPECT_EQ(read_all(job.job_dir / "view.toml"), "view = 1\n");
        EXPECT_FALSE(fs::exists(base / "data" / "new"));
    }
}

// Jobs side by side on the same machine have each their own /tmp, /dev/shm, terminals and /proc,
// and see no other job's folder beside theirs; what they all share (the root, /dev, the folder
// of the job folders) is read-only.
TEST(JobSandbox, JobsSideBySideShareNothingOfTheirOwn) {
    // Outside /tmp, which every job has of its own anyway.
    const TempDir scratch("/var/tmp");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path jobs = fs::weakly_canonical(scratch.path()) / "jobs";
    auto command = [&](const std::string& name, const std::string& script) {
        const fs::path dir = jobs / name;
        write_file(dir / "out.log", "");
        write_file(dir / "err.log", "");
        return SandboxCommand{.layout = {.job_dir = dir, .hidden = {jobs}, .view = std::nullopt},
                              .cwd = dir,
                              .argv = {"sh", "-c", script},
                              .env = daemon_env(),
                              .stdout_file = dir / "out.log",
                              .stderr_file = dir / "err.log"};
    };
    auto first = spawn_sandboxed(command(
        "a", "echo a > /tmp/mine && echo a > /dev/shm/mine && "
             "exec python3 -c \"import os, time; t = os.openpty(); print('ready', flush=True); time.sleep(30)\""));
    ASSERT_TRUE(first) << first.error();
    for (int i = 0; i < 500 && read_all(jobs / "a" / "out.log") != "ready\n"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(read_all(jobs / "a" / "out.log"), "ready\n") << read_all(jobs / "a" / "err.log");
    auto second = spawn_sandboxed(command(
        "b", "for d in /tmp /dev/shm /dev/pts " + jobs.string() + "; do echo \"$d: $(ls -A $d | tr '\\n' ' ')\"; done\n"
             "touch /dev/x 2>/dev/null || echo dev-read-only\n"
             "mkdir /x 2>/dev/null || echo root-read-only\n"
             "mkdir " + (jobs / "c").string() + " 2>/dev/null || echo jobs-read-only\n"
             "echo /proc/[0-9]*\n"));
    ASSERT_TRUE(second) << second.error();
    const int ws = wait_status(*second);
    ::kill(*first, SIGKILL);
    wait_status(*first);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(jobs / "b" / "err.log");
    EXPECT_EQ(read_all(jobs / "b" / "out.log"), "/tmp: \n/dev/shm: \n/dev/pts: ptmx \n" + jobs.string() +
                                                    ": b \ndev-read-only\nroot-read-only\njobs-read-only\n/proc/1\n");
}

// A node laid out in one private folder (0700), its program beside its data folder, which holds
// the job folders: hidden, and its job folders too, yet the job starts in its own, in /tmp as
// elsewhere, and runs the program's tools.
TEST(JobSandbox, RunsWhereTheProgramHoldsTheDataFolder) {
    for (const char* where : {"/var/tmp", "/tmp"}) {
        const TempDir scratch(where);
        ASSERT_FALSE(scratch.path().empty());
        const fs::path node = fs::weakly_canonical(scratch.path()) / "node";
        write_file(node / "tool", "#!/bin/sh\necho tool-ran\n");
        fs::permissions(node / "tool", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(scratch.path(), fs::perms::owner_all);
        const fs::path data = node / "data", dir = data / "jobs" / "a";
        write_file(data / "identity.key", "key-2b7e");
        write_file(dir / "out.log", "");
        write_file(dir / "err.log", "");
        const fs::path shown = std::string_view(where) == "/tmp" ? fs::path("/run/marrowfen/bin") : node;
        std::vector<std::string> env = daemon_env();
        std::erase_if(env, [](const std::string& e) { return e.starts_with("PATH="); });
        env.push_back("PATH=" + shown.string() + ":/usr/bin:/bin");
        const SandboxCommand cmd{.layout = {.job_dir = dir, .hidden = {data, data / "jobs"}, .view = std::nullopt},
                                 .cwd = dir,
                                 .argv = {"sh", "-c", "tool; ls -A " + data.string() + " | tr '\\n' ' '; echo end"},
                                 .env = env,
                                 .stdout_file = dir / "out.log",
                                 .stderr_file = dir / "err.log",
                                 .own_folder = node};
        auto pid = spawn_sandboxed(cmd);
        ASSERT_TRUE(pid) << where << ": " << pid.error();
        const int ws = wait_status(*pid);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << where << ": " << read_all(dir / "err.log");
        EXPECT_EQ(read_all(dir / "out.log"), "tool-ran\njobs end\n") << where;
    }
}

// A cover laid over a hidden file or folder holds for every job, also after the machine replaces
// what it covers: a file written anew and renamed into its place, a folder moved away and made
// again.
TEST(JobSandbox, CoversHoldWhenTheMachineReplacesWhatTheyCover) {
    const TempDir scratch("/var/tmp");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path base = fs::weakly_canonical(scratch.path());
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    write_file(base / "key.txt", "key-1\n");
    write_file(base / "data" / "id", "id-1\n");
    write_file(base / "open.txt", "open-1\n");
    auto run = [&] {
        Job job;
        auto cmd = job.command("cd " + base.string() + " && cat key.txt open.txt && ls -A data | wc -l");
        // The scratch folder shown as a system folder would be, with parts of it hidden.
        cmd.layout.system.push_back(base);
        cmd.layout.hidden = {base / "key.txt", base / "data"};
        auto pid = spawn_sandboxed(cmd);
        if (!pid) return "error: " + pid.error();
        const int ws = wait_status(*pid);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(job.job_dir / "err.log");
        return job.out();
    };
    EXPECT_EQ(run(), "open-1\n0\n");
    write_file(base / "key.new", "key-2\n");
    fs::rename(base / "key.new", base / "key.txt");
    fs::rename(base / "data", base / "data.old");
    write_file(base / "data" / "id", "id-2\n");
    write_file(base / "open.new", "open-2\n");
    fs::rename(base / "open.new", base / "open.txt");
    EXPECT_EQ(run(), "open-2\n0\n");
}

// A file of the machine shown to jobs is the one at its path when a job starts, also after the
// machine put a new one in its place.
TEST(JobSandbox, AFileShownIsTheOneInPlace) {
    const TempDir scratch("/var/tmp");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path tool = fs::weakly_canonical(scratch.path()) / "tool.txt";
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    write_file(tool, "v1\n");
    auto run = [&] {
        Job job;
        auto cmd = job.command("cat " + tool.string());
        cmd.layout.system.push_back(tool);
        auto pid = spawn_sandboxed(cmd);
        if (!pid) return "error: " + pid.error();
        wait_status(*pid);
        return job.out();
    };
    EXPECT_EQ(run(), "v1\n");
    write_file(tool.string() + ".new", "v2\n");
    fs::rename(tool.string() + ".new", tool);
    EXPECT_EQ(run(), "v2\n");
}

// A mount the machine makes within a folder shown to jobs is seen by the jobs after it. (In a
// forked copy of the test with a mount namespace of its own, so the machine keeps none of it.)
TEST(JobSandbox, AMountTheMachineMakesLaterIsSeen) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root mounts";
    const TempDir scratch("/var/tmp");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path base = fs::weakly_canonical(scratch.path());
    fs::permissions(base, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    write_file(base / "sub" / "file", "under\n");
    auto run = [&] {
        Job job;
        auto cmd = job.command("cat " + (base / "sub" / "file").string());
        cmd.layout.system.push_back(base);
        auto pid = spawn_sandboxed(cmd);
        if (!pid) return "error: " + pid.error();
        wait_status(*pid);
        return job.out();
    };
    const std::string text = in_forked_copy([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "error: own mount namespace";
        std::string seen = run();
        if (::mount("tmpfs", (base / "sub").c_str(), "tmpfs", 0, "size=1m") != 0) seen += "error: mount";
        write_file(base / "sub" / "file", "over\n");
        return seen + "|" + run();
    });
    EXPECT_EQ(text, "under\n|over\n");
    EXPECT_EQ(read_all(base / "sub" / "file"), "under\n");
}

// A daemon whose umask keeps its files to itself still gives its jobs a root they can walk, and
// the job keeps that umask for what it makes.
TEST(JobSandbox, TheDaemonsUmaskShutsNoFolderOfTheRoot) {
    const TempDir scratch("/var/tmp");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path dir = fs::weakly_canonical(scratch.path()) / "jobs" / "j";
    write_file(dir / "out.log", "");
    write_file(dir / "err.log", "");
    // The job folder is the job user's, as the executor makes it.
    if (::geteuid() == 0) {
        for (const fs::path& p : {dir, dir / "out.log", dir / "err.log"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    struct Umask {
        mode_t old = ::umask(077);
        ~Umask() { ::umask(old); }
    } restrictive;
    SandboxCommand cmd{.layout = {.job_dir = dir, .hidden = {dir.parent_path()}, .view = std::nullopt},
                       .cwd = dir,
                       .argv = {"sh", "-c", "umask; cd \"$PWD\" && ls -d /usr /tmp >/dev/null && echo walked"},
                       .env = daemon_env(),
                       .stdout_file = dir / "out.log",
                       .stderr_file = dir / "err.log"};
    auto pid = spawn_sandboxed(cmd);
    ASSERT_TRUE(pid) << pid.error();
    const int ws = wait_status(*pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(dir / "err.log");
    EXPECT_EQ(read_all(dir / "out.log"), "0077\nwalked\n");
}

// What the daemon catches or ignores is the default again for a job: no signal reaches one of the
// daemon's handlers in it, and none the daemon ignores stays ignored.
TEST(JobSandbox, SignalsAreTheDefaultsInAJob) {
    struct Saved {
        struct sigaction usr1{}, usr2{};
        Saved() {
            struct sigaction caught{}, ignored{};
            caught.sa_handler = [](int) {};
            ignored.sa_handler = SIG_IGN;
            ::sigaction(SIGUSR1, &caught, &usr1);
            ::sigaction(SIGUSR2, &ignored, &usr2);
        }
        ~Saved() {
            ::sigaction(SIGUSR1, &usr1, nullptr);
            ::sigaction(SIGUSR2, &usr2, nullptr);
        }
    } handlers;
    Job job;
    // cat, which handles no signal of its own, run as the job's first process.
    auto pid = spawn_sandboxed(job.command("exec cat /proc/self/status"));
    ASSERT_TRUE(pid) << pid.error();
    const int ws = wait_status(*pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(job.job_dir / "err.log");
    std::string handled;
    std::istringstream lines(job.out());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("SigIgn:") || line.starts_with("SigCgt:")) handled += line + "\n";
    EXPECT_EQ(handled, "SigIgn:\t0000000000000000\nSigCgt:\t0000000000000000\n");
}

// The job dies with the thread that started it, even by the end of that thread alone.
TEST(JobSandbox, DiesWithItsParent) {
    Job job;
    int pid = -1;
    std::thread([&] {
        auto r = spawn_sandboxed(job.command("sleep 30"));
        ASSERT_TRUE(r) << r.error();
        pid = *r;
    }).join();
    ASSERT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    const int ws = wait_status(pid);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The shell is found on the job's own PATH first.
TEST(JobSandbox, FindsTheShellOnTheJobsPath) {
    TempDir dir;
    write_file(dir.path() / "bin" / "sh", "#!/bin/sh\n", 0755);
    write_file(dir.path() / "plain" / "sh", "not executable", 0644);
    struct Case {
        std::string path;
        fs::path want;
    };
    const Case cases[] = {
        {"PATH=" + (dir.path() / "plain").string() + ":" + (dir.path() / "bin").string(), dir.path() / "bin" / "sh"},
        {"PATH=" + (dir.path() / "none").string(), "/bin/sh"},
        {"PATH=:/bin", "/bin/sh"},
    };
    for (const auto& c : cases) EXPECT_EQ(find_on_path("sh", {"A=1", c.path}), c.want) << c.path;
    EXPECT_EQ(find_on_path("/opt/x/sh", {}), "/opt/x/sh");
}

// A job sees only its fresh root: the system's folders, /dev, /proc, /tmp, the way to its own
// folder and to the program's; nothing of the machine's other folders, nor of /etc what not
// everyone may read. A root daemon's job runs as the unprivileged user it is given.
TEST(JobSandbox, SeesOnlyWhatIsChosen) {
    Job job;
    const TempDir scratch("/var/tmp");
    ASSERT_FALSE(scratch.path().empty());
    write_file(scratch.path() / "elsewhere.txt", "not for jobs\n");
    auto cmd = job.command(
        "ls -A / | tr '\\n' ' '; echo\n"
        "cat " + (scratch.path() / "elsewhere.txt").string() + " 2>/dev/null || echo elsewhere-unseen\n"
        "wc -c < /etc/shadow 2>/dev/null || echo no-shadow\n"
        "grep -c '^root:' /etc/passwd\n"
        "id -u; id -g\n"
        "touch /new 2>/dev/null || echo root-read-only\n");
    cmd.own_folder = "/usr/lib";
    cmd.uid = 65534;
    cmd.gid = 65534;
    auto pid = spawn_sandboxed(cmd);
    ASSERT_TRUE(pid) << pid.error();
    const int ws = wait_status(*pid);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(job.job_dir / "err.log");
    // Independently of the sandbox's code: the system folders that exist here, and the first
    // component of the job folder.
    std::set<std::string> top = {"dev", "proc", "tmp", job.job_dir.begin()->string() == "/" ? std::next(job.job_dir.begin())->string() : ""};
    for (const char* p : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "etc"})
        if (fs::exists(fs::symlink_status(fs::path("/") / p))) top.insert(p);
    std::string want_ls;
    for (const auto& t : top) want_ls += t + " ";
    const std::string shadow = fs::exists("/etc/shadow") ? "0\n" : "no-shadow\n";
    const std::string ids = ::geteuid() == 0 ? "65534\n65534\n" : std::to_string(::geteuid()) + "\n" + std::to_string(::getegid()) + "\n";
    EXPECT_EQ(job.out(), want_ls + "\nelsewhere-unseen\n" + shadow + "1\n" + ids + "root-read-only\n");
}

// With a network of its own the job reaches none of the machine's loopback listeners; the
// listener asked for is handed back, and what the job sends to it arrives.
TEST(JobSandbox, NetworkOfItsOwn) {
    Job job;
    const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(host, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(host, reinterpret_cast<sockaddr*>(&addr), &len);
    const int host_port = ntohs(addr.sin_port);
    const std::string connect = "import socket,sys; s=socket.create_connection(('127.0.0.1', int(sys.argv[1])), 2); s.sendall(b'hi'); s.close()";
    auto cmd = job.command("python3 -c \"" + connect + "\" " + std::to_string(host_port) + " 2>/dev/null && echo host-reached || echo host-refused\n"
                           "python3 -c \"" + connect + "\" 4999 && echo own-reached\n");
    cmd.own_network = true;
    cmd.listen_port = 4999;
    auto started = spawn_sandboxed_with(cmd);
    ASSERT_TRUE(started) << started.error();
    ASSERT_GE(started->listener, 0);
    const int conn = ::accept4(started->listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    char buf[8] = {};
    EXPECT_EQ(::recv(conn, buf, sizeof buf, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(buf), "hi");
    const int ws = wait_status(started->pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(job.job_dir / "err.log");
    EXPECT_EQ(job.out(), "host-refused\nown-reached\n");
    ::close(conn);
    ::close(started->listener);
    ::close(host);
}

// Where no cgroup bounds a job, rlimits do: a job that maps more memory than its bound is
// refused it, one within it runs.
TEST(JobSandbox, RlimitsWhereNoCgroup) {
    Job job;
    auto cmd = job.command(
        "python3 -c \"b = b'x' * (256 << 20)\" 2>/dev/null && echo big-ran || echo big-refused\n"
        "python3 -c \"b = b'x' * (8 << 20)\" && echo small-ran\n");
    cmd.rlimit_data = 128ull << 20;
    auto pid = spawn_sandboxed(cmd);
    ASSERT_TRUE(pid) << pid.error();
    const int ws = wait_status(*pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(job.job_dir / "err.log");
    EXPECT_EQ(job.out(), "big-refused\nsmall-ran\n");
}

// On the machine's network a job reaches no abstract Unix socket made outside it (they have no
// file to hide), and still its own.
TEST(JobSandbox, AbstractSocketsOfTheMachineOutOfReach) {
    if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1) < 6) GTEST_SKIP() << "no Landlock scopes in this kernel";
    const std::string name = "mw-sandbox-test-" + std::to_string(::getpid());
    const int host = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(host, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(host, 4), 0);
    Job job;
    auto cmd = job.command(
        "python3 - <<'EOF'\n"
        "import socket\n"
        "def reach(name):\n"
        "    try:\n"
        "        socket.socket(socket.AF_UNIX).connect('\\0' + name); return 'reached'\n"
        "    except PermissionError:\n"
        "        return 'out of reach'\n"
        "print('machine', reach('" + name + "'))\n"
        "own = socket.socket(socket.AF_UNIX); own.bind('\\0" + name + "-own'); own.listen()\n"
        "print('own', reach('" + name + "-own'))\n"
        "EOF\n");
    auto pid = spawn_sandboxed(cmd);
    ASSERT_TRUE(pid) << pid.error();
    const int ws = wait_status(*pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(job.job_dir / "err.log");
    EXPECT_EQ(job.out(), "machine out of reach\nown reached\n");
    ::close(host);
}

}  // namespace
}  // namespace mw_compute::local
