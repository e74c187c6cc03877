#include "mw_transport/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "git_fixture.hpp"

using namespace mw_transport::process;
using namespace std::chrono_literals;

TEST(Process, CapturesBothStreamsAndTheExitCode) {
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
    Command cmd{.program = "sh", .args = {"-c", "pwd; echo $MW_X"}, .cwd = tmp.path(), .env = {{"MW_X", "a"}, {"MW_X", "b"}}};
    auto r = run(cmd);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, std::filesystem::canonical(tmp.path()).string() + "\nb\n");
}

TEST(Process, RemovedVariablesAndStreamsIntoFiles) {
    mw_test::TempDir tmp;
    ::setenv("MW_GONE", "secret", 1);
    ::setenv("MW_KEPT", "kept", 1);
    std::ofstream(tmp.path() / "out.log") << "before\n";
    std::ofstream(tmp.path() / "err.log");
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
    EXPECT_EQ(*path, own + ":" + (inherited ? inherited : ""));
}

TEST(Process, StartFailures) {
    mw_test::TempDir tmp;
    auto missing = run(Command{.program = "mw-no-such-program"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, RunError::Kind::Start);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

    auto no_dir = run(Command{.program = "true", .cwd = tmp.path() / "gone"});
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().kind, RunError::Kind::Start);
}

TEST(Process, TimeLimitKillsTheChildAndWhatItStarted) {
    mw_test::TempDir tmp;
    auto marker = tmp.path() / "grandchild.pid";
    Command cmd{.program = "sh",
                .args = {"-c", "sleep 30 & echo $! > " + marker.string() + "; wait"},
                .timeout = 300ms};
    auto start = std::chrono::steady_clock::now();
    auto r = run(cmd);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::TimedOut);
    int pid = std::stoi(mw_test::sh("cat " + marker.string()));
    // Gone, or a zombie waiting for a reaper that this container may not have.
    bool alive = true;
    for (int i = 0; i < 50 && alive; ++i) {
        std::this_thread::sleep_for(20ms);
        std::string stat;
        if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
            char buf[512] = {};
            stat.assign(buf, fread(buf, 1, sizeof buf - 1, f));
            fclose(f);
        }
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
    t.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::Cancelled);
}
