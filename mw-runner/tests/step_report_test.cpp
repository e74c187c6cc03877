#include "mw_runner/step_report.hpp"

#include <gtest/gtest.h>

#include "mw_runner/job_script.hpp"
#include "mw_core/process.hpp"
#include "runner_fixture.hpp"

namespace mw_compute::runner {
namespace {

using job::JobStep;
using job::RunCondition;
using mw_runner_test::TempDir;
using mw_runner_test::write_file;

JobStep step(std::string name, std::string run, RunCondition cond = RunCondition::success(),
             std::optional<std::string> id = std::nullopt) {
    return JobStep{std::move(name), std::move(run), std::move(cond), false, std::nullopt, std::move(id)};
}

// The job's standard output when its script runs under real sh.
std::string log_of(const std::vector<JobStep>& steps, const ifexpr::IfContext& ctx) {
    TempDir dir;
    write_file(dir.path() / "run.sh", build_script(steps, ctx));
    write_file(dir.path() / "outputs.env", "");
    mw_core::process::Command cmd{.program = "sh", .args = {(dir.path() / "run.sh").string()}, .cwd = dir.path()};
    cmd.env = {{"MF_OUTPUTS", (dir.path() / "outputs.env").string()}};
    auto r = mw_core::process::run(cmd);
    EXPECT_TRUE(r.has_value());
    return r ? r->out : std::string();
}

struct Want {
    size_t index;
    std::string name;
    std::string_view reason;
    std::string detail;
};

std::vector<Want> wants_of(const std::vector<SkippedStep>& got) {
    std::vector<Want> out;
    for (const auto& s : got) out.push_back({s.index, s.name, skip_reason_code(s.reason), s.detail});
    return out;
}

void expect_same(const std::vector<Want>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].index, want[i].index) << i;
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].reason, want[i].reason) << i;
        EXPECT_EQ(got[i].detail, want[i].detail) << i;
    }
}

const std::vector<JobStep>& ci_steps() {
    static const std::vector<JobStep> steps = {
        step("Setup", "echo setting up", RunCondition::success(), "setup"),
        step("Upload", "echo 'external action actions/upload-artifact has no marrowfen runner, skipping'"),
        step("Arm only", "echo arm", RunCondition::of_expr("matrix.arch == 'arm64'")),
        step("Few", "echo few", RunCondition::of_expr("inputs.n < 3")),
        step("On setup failure", "echo oops", RunCondition::of_expr("steps.setup.outcome == 'failure'")),
        step("Amd only", "echo amd", RunCondition::of_expr("matrix.arch == 'amd64'")),
        step("Breaks", "exit 3"),
        step("After", "echo after"),
        step("Cache", "echo 'external action actions/cache has no marrowfen runner, skipping'"),
        step("Never", "echo never", RunCondition::cancelled()),
        step("", "echo cleanup", RunCondition::always()),
    };
    return steps;
}

// Every way a step can be left out, from a script run by real sh.
TEST(StepReport, EverySkipWithItsReason) {
    const auto ctx = script_context({{"n", "5"}}, {{"arch", "amd64"}}, {});
    const std::string log = log_of(ci_steps(), ctx);
    ASSERT_NE(log.find("=== Run echo cleanup ==="), std::string::npos) << log;
    expect_same(wants_of(skipped_steps(ci_steps(), ctx, log)),
                {{1, "Upload", "no_runner", "actions/upload-artifact"},
                 {2, "Arm only", "decided_when_built", "matrix.arch == 'arm64'"},
                 {3, "Few", "not_compiled", "inputs.n < 3"},
                 {4, "On setup failure", "condition_false", "steps.setup.outcome == 'failure'"},
                 {7, "After", "condition_false", "success()"},
                 {8, "Cache", "condition_false", "success()"},
                 {9, "Never", "decided_when_built", "cancelled()"}});
}

// A log whose start was cut says nothing of the steps it no longer shows; what the script's
// rules decide alone is still told.
TEST(StepReport, CutLogTellsOnlyWhatItShows) {
    const auto ctx = script_context({{"n", "5"}}, {{"arch", "amd64"}}, {});
    const std::string log = log_of(ci_steps(), ctx);
    const size_t cut = log.find("=== Amd only ===");
    ASSERT_NE(cut, std::string::npos);
    expect_same(wants_of(skipped_steps(ci_steps(), ctx, std::string_view(log).substr(cut))),
                {{1, "Upload", "no_runner", "actions/upload-artifact"},
                 {2, "Arm only", "decided_when_built", "matrix.arch == 'arm64'"},
                 {3, "Few", "not_compiled", "inputs.n < 3"},
                 {7, "After", "condition_false", "success()"},
                 {8, "Cache", "condition_false", "success()"},
                 {9, "Never", "decided_when_built", "cancelled()"}});
    // Without any log, only those the script decided when it was built.
    EXPECT_EQ(skipped_steps(ci_steps(), ctx, "").size(), 5u);
    EXPECT_EQ(skip_message({2, "Arm only", SkipReason::DecidedWhenBuilt, "matrix.arch == 'arm64'"}),
              "condition false, decided when the script was built (if: matrix.arch == 'arm64')");
    EXPECT_EQ(skip_message({1, "Upload", SkipReason::NoRunner, "actions/cache"}), "action actions/cache has no runner here");
}

}  // namespace
}  // namespace mw_compute::runner
