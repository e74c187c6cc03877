#include "job_sandbox.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "runner_fixture.hpp"

namespace mw_compute::local {
namespace {

using namespace std::chrono_literals;
using mw_runner_test::TempDir;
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

// Hidden folders become empty tmpfs mounts, outer ones first; hidden files an empty read-only
// file; the root, missing paths and anything at or below the job folder stay as they are. The
// program's own folder is shown again only where the private /tmp covers it.
TEST(JobSandbox, HiddenPathsAndTheJobFolder) {
    TempDir dir;
    const auto base = fs::weakly_canonical(dir.path());
    write_file(base / "node" / "data" / "identity.key", "k");
    write_file(base / "node" / "api.token", "t");
    write_file(base / "conf" / "config.toml", "c");
    const auto job = base / "node" / "data" / "jobs" / "j1";
    fs::create_directories(job / "workspace");
    fs::create_symlink(base / "node", base / "node-link");
    SandboxLayout layout{.job_dir = job,
                         .hidden = {base / "node" / "data", base / "node-link", "/", base / "missing",
                                    base / "node" / "api.token", job, job / "workspace", base / "node" / "data"},
                         .view = std::pair{job / "config.toml", base / "conf" / "config.toml"}};
    using K = SandboxMount::Kind;
    struct Case {
        std::string name;
        fs::path own;
        std::vector<std::tuple<K, fs::path, fs::path>> want;
    };
    const std::vector<std::tuple<K, fs::path, fs::path>> hidden = {
        {K::HideFolder, base / "node", ""},
        {K::HideFolder, base / "node" / "data", ""},
        {K::HideFile, base / "node" / "api.token", "/dev/null"},
        {K::JobFolder, job, job},
        {K::View, base / "conf" / "config.toml", job / "config.toml"},
    };
    const std::vector<std::tuple<K, fs::path, fs::path>> fixed = {{K::Dev, "/dev", ""}, {K::Proc, "/proc", ""}, {K::Tmpfs, "/tmp", ""}};
    auto with = [&](std::vector<std::tuple<K, fs::path, fs::path>> middle) {
        auto all = fixed;
        all.insert(all.end(), middle.begin(), middle.end());
        all.insert(all.end(), hidden.begin(), hidden.end());
        return all;
    };
    const Case cases[] = {
        {"own folder elsewhere", "/usr/lib/marrowfen", with({})},
        {"own folder under /tmp", "/tmp/build/bin", with({{K::OwnFolder, "/tmp/build/bin", "/tmp/build/bin"}})},
        {"no own folder", "", with({})},
    };
    for (const auto& c : cases) {
        std::vector<std::tuple<K, fs::path, fs::path>> got;
        for (const auto& m : sandbox_mounts(layout, c.own)) got.emplace_back(m.kind, m.target, m.source);
        EXPECT_EQ(got, c.want) << c.name;
    }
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
// 0755, no capability of any kind and no way to gain one.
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
              "4\ndevices\n/proc/self/fd/1 pts/ptmx \nsh -c \n1 1\n/proc/1\n755\n"
              "CapInh: 0000000000000000\nCapPrm: 0000000000000000\nCapEff: 0000000000000000\n"
              "CapBnd: 0000000000000000\nCapAmb: 0000000000000000\nNoNewPrivs: 1\n");
}

// Device nodes open only in the minimal /dev: one found elsewhere on the machine (on a disk a job
// can read) stays closed, even when it is /dev/null's twin.
TEST(JobSandbox, DeviceNodesOnlyInDev) {
    Job job;
    // Outside /tmp, which every job has of its own anyway.
    const TempDir scratch("/var/tmp");
    ASSERT_FALSE(scratch.path().empty());
    const fs::path base = scratch.path();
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

// The program's own folder stays visible under the private /tmp (jobs run its command line);
// nothing else of the machine's /tmp does.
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
    auto cmd = job.command("cat " + std::string(tmpl) + "/bin/tool; cat " + std::string(tmpl) + "/other 2>/dev/null || echo hidden; "
                           "touch " + std::string(tmpl) + "/bin/new 2>/dev/null || echo read-only");
    cmd.own_folder = fs::path(tmpl) / "bin";
    auto pid = spawn_sandboxed(cmd);
    ASSERT_TRUE(pid) << pid.error();
    const int ws = wait_status(*pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_EQ(job.out(), "the tool\nhidden\nread-only\n");
}

// Hidden folders read as empty and hidden files as empty files, and nothing a job writes there
// reaches the real ones; the view shows the job's own file read-only at the hidden path.
TEST(JobSandbox, HidesFoldersAndFiles) {
    // The configuration hidden as a file, or inside a hidden folder where the view's mount point
    // must first be made.
    for (const bool folder : {false, true}) {
        Job job;
        // Outside /tmp, which every job has of its own anyway.
        const TempDir scratch("/var/tmp");
        ASSERT_FALSE(scratch.path().empty());
        const fs::path base = scratch.path();
        write_file(base / "data" / "identity.key", "key-51d0");
        write_file(base / "api.token", "token-9e2a");
        write_file(base / "conf" / "config.toml", "secret = 1\n");
        write_file(base / "conf" / "identity.key", "key-51d0");
        write_file(base / "open.txt", "visible\n");
        write_file(job.job_dir / "view.toml", "view = 1\n");
        auto cmd = job.command(
            "cd " + base.string() + "\n"
            "ls -A data | wc -l; wc -c < api.token; cat open.txt; cat conf/config.toml; ls conf | tr '\\n' ' '; echo\n"
            "touch data/new && echo hidden-folder-writable\n"
            "echo x > api.token; echo y > conf/config.toml 2>/dev/null || echo view-read-only\n");
        cmd.layout.hidden = {base / "data", base / "api.token", folder ? base / "conf" : base / "conf" / "config.toml"};
        cmd.layout.view = std::pair{job.job_dir / "view.toml", base / "conf" / "config.toml"};
        auto pid = spawn_sandboxed(cmd);
        ASSERT_TRUE(pid) << pid.error();
        const int ws = wait_status(*pid);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_all(job.job_dir / "err.log");
        EXPECT_EQ(job.out(), std::string("0\n0\nvisible\nview = 1\n") + (folder ? "config.toml \n" : "config.toml identity.key \n") +
                                 "hidden-folder-writable\nview-read-only\n")
            << folder;
        EXPECT_EQ(read_all(base / "api.token"), "token-9e2a");
        EXPECT_EQ(read_all(base / "conf" / "config.toml"), "secret = 1\n");
        EXPECT_EQ(read_all(job.job_dir / "view.toml"), "view = 1\n");
        EXPECT_FALSE(fs::exists(base / "data" / "new"));
    }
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

}  // namespace
}  // namespace mw_compute::local
