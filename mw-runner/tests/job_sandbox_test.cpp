#include "job_sandbox.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "mw_transport/process.hpp"
#include "runner_fixture.hpp"

namespace mw_compute::local {
namespace {

using mw_runner_test::TempDir;
using mw_runner_test::write_file;

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Both reapers write how the shell ended, which its status alone does not tell, and exit with it.
TEST(JobReaper, TellsAnExitFromASignal) {
    struct Case {
        std::string name;
        std::string script;
        std::string status;
        int code;
    };
    const Case cases[] = {
        {"exit 7", "exit 7", "exit 7", 7},
        {"exit 137", "exit 137", "exit 137", 137},
        {"killed", "kill -KILL $$", "signal 9", 137},
        {"orphans", "(sleep 0.2 &) ; sleep 0.1 & exit 3", "exit 3", 3},
    };
    const auto beside = reaper_command();
    ASSERT_EQ(beside.size(), 1u) << "the reaper program is built beside the tests";
    for (const auto& reaper : {beside, perl_reaper_command()}) {
        for (const auto& c : cases) {
            TempDir dir;
            mw_transport::process::Command cmd{.program = reaper[0]};
            cmd.args.assign(reaper.begin() + 1, reaper.end());
            cmd.args.insert(cmd.args.end(), {(dir.path() / "status").string(), "sh", "-c", c.script});
            auto r = mw_transport::process::run(cmd);
            ASSERT_TRUE(r) << c.name;
            EXPECT_TRUE(r->status.exited) << c.name << " " << reaper[0];
            EXPECT_EQ(r->status.code, c.code) << c.name << " " << reaper[0];
            EXPECT_EQ(read_all(dir.path() / "status"), c.status) << c.name << " " << reaper[0];
            auto parsed = parse_exit_status(read_all(dir.path() / "status"));
            ASSERT_TRUE(parsed) << c.name;
            EXPECT_EQ(parsed->signaled, c.status.starts_with("signal")) << c.name;
        }
    }
    for (const char* bad : {"", "exit", "exit x", "signal 9 ", "quit 1", "exit 1\n2"})
        EXPECT_FALSE(parse_exit_status(bad)) << bad;
}

std::vector<std::string> mounts_of(const std::vector<std::string>& args, const std::string& option) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < args.size() && args[i] != "--"; ++i)
        if (args[i] == option) out.push_back(option == "--ro-bind" ? args[i + 1] + ">" + args[i + 2] : args[i + 1]);
    return out;
}

// Hidden folders become empty tmpfs mounts, outer ones first; hidden files an empty read-only
// file; the root, missing paths and anything at or below the job folder stay as they are.
TEST(JobSandbox, HiddenPathsAndTheJobFolder) {
    TempDir dir;
    const auto base = std::filesystem::weakly_canonical(dir.path());
    write_file(base / "node" / "data" / "identity.key", "k");
    write_file(base / "node" / "api.token", "t");
    const auto job = base / "node" / "data" / "jobs" / "j1";
    std::filesystem::create_directories(job / "workspace");
    SandboxLayout layout{.job_dir = job,
                         .hidden = {base / "node" / "data", base / "node", "/", base / "missing",
                                    base / "node" / "api.token", job, job / "workspace", base / "node" / "data"},
                         .view = std::nullopt};
    const auto args = sandbox_args(layout, job / "workspace", {"sh", "run.sh"});
    EXPECT_EQ(mounts_of(args, "--tmpfs"),
              (std::vector<std::string>{"/tmp", (base / "node").string(), (base / "node" / "data").string()}));
    // The test program's own folder stays visible, even under the private /tmp, before the
    // hidden paths are laid over it.
    const auto own = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_EQ(mounts_of(args, "--ro-bind"),
              (std::vector<std::string>{"/>/", own + ">" + own, "/dev/null>" + (base / "node" / "api.token").string()}));
    EXPECT_EQ(mounts_of(args, "--bind"), (std::vector<std::string>{job.string()}));
    for (const char* flag : {"--unshare-pid", "--die-with-parent", "--new-session"})
        EXPECT_NE(std::find(args.begin(), args.end(), flag), args.end()) << flag;
    // The job's command comes last, behind the reaper and its status file.
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[args.size() - 3], (job / std::string(kExitStatusFile)).string());
    EXPECT_EQ(args[args.size() - 1], "run.sh");
}

}  // namespace
}  // namespace mw_compute::local
