#include "step_times.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "mw_core/process.hpp"
#include "mw_runner/capped_read.hpp"
#include "mw_runner/job_script.hpp"
#include "runner_fixture.hpp"

namespace mw_compute::runner {
namespace {

using job::JobStep;
using job::RunCondition;
using result::StepTime;

TEST(StepTimes, ParsesEachStepThatStartedAndEnded) {
    struct Case {
        const char* name;
        std::string text;
        size_t steps;
        std::vector<StepTime> want;
    };
    const Case cases[] = {
        {"two steps", "0 start 1000\n0 end 2500\n1 start 2500\n1 end 2510\n", 2, {{0, 1500}, {1, 10}}},
        {"a skipped step has no lines", "0 start 5\n0 end 9\n2 start 9\n2 end 12\n", 3, {{0, 4}, {2, 3}}},
        {"a step stopped before its end", "0 start 5\n0 end 6\n1 start 7\n", 2, {{0, 1}}},
        {"a clock that went back counts 0", "0 start 900\n0 end 800\n", 1, {{0, 0}}},
        {"an end before any start is passed over", "0 end 3\n0 start 5\n0 end 8\n", 1, {{0, 3}}},
        {"out of range, garbage and a last line without newline",
         "7 start 1\n7 end 2\nx start 1\n0 start -4\n0 start 1e3\n0 begin 1\n0 start 10\n0 end 20 30\n0 end 25", 1,
         {{0, 15}}},
        {"empty", "", 2, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_step_times(c.text, c.steps), c.want) << c.name;
}

JobStep timed_step(std::string name, std::string run, RunCondition cond = RunCondition::success()) {
    return JobStep{std::move(name), std::move(run), std::move(cond), false, std::nullopt, std::nullopt};
}

// The script run by real sh: the steps that run write their times to the file named, nothing of
// them reaches the output, and a step's time is the time its own commands took.
TEST(StepTimes, TimedScriptRecordsTheStepsThatRan) {
    mw_runner_test::TempDir dir;
    const auto times = dir.path() / "step_times";
    const std::vector<JobStep> steps = {timed_step("slow", "sleep 0.4; echo slow"),
                                        timed_step("never", "echo never", RunCondition::failure()),
                                        timed_step("fast", "echo fast"), timed_step("bad", "exit 2"),
                                        timed_step("after", "echo after", RunCondition::always())};
    const auto ctx = script_context({}, {}, {});
    mw_runner_test::write_file(dir.path() / "run.sh", build_script(steps, ctx, "job", times.string()));
    mw_runner_test::write_file(dir.path() / "plain.sh", build_script(steps, ctx, "job"));
    auto run = [&](const char* file) {
        mw_core::process::Command cmd{.program = "sh", .args = {(dir.path() / file).string()}, .cwd = dir.path()};
        auto r = mw_core::process::run(cmd);
        EXPECT_TRUE(r.has_value());
        return r ? r->out : std::string();
    };
    const auto before = std::chrono::steady_clock::now();
    const std::string out = run("run.sh");
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    // The output is the untimed script's, byte for byte.
    EXPECT_EQ(out, run("plain.sh"));

    const std::string text = read_capped_exact(times, kStepTimesCap).value_or("");
    // Read with a pattern of its own: steps 0, 2, 3 and 4 ran, in order, each a start and an end.
    const std::regex line(R"((\d+) (start|end) (\d+))");
    std::vector<std::string> order;
    std::vector<long long> stamps;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << text;
        std::smatch m;
        const std::string one = text.substr(pos, nl - pos);
        ASSERT_TRUE(std::regex_match(one, m, line)) << one;
        order.push_back(m[1].str() + " " + m[2].str());
        stamps.push_back(std::stoll(m[3].str()));
        pos = nl + 1;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"0 start", "0 end", "2 start", "2 end", "3 start", "3 end", "4 start", "4 end"}));
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_LE(stamps[i - 1], stamps[i]);
    ASSERT_EQ(stamps.size(), 8u);
    EXPECT_GE(stamps[1] - stamps[0], 390);
    // The script's clock moves in steps of 10 ms.
    EXPECT_LE(stamps[7] - stamps[0], wall + 10);
}

}  // namespace
}  // namespace mw_compute::runner
