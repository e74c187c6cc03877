// The rows of a job's steps as its run view shows them, read from the script's output: every
// expected row below is worked out by hand from the lines the script prints ("=== name ===" before
// each step, "[marrowfen] step 'name' failed with exit code N" on standard error).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "routes/step_skips.hpp"

namespace {

using mw_compute::job::ComputeJob;
using mw_compute::result::JobResult;
namespace status = mw_compute::job::status;

struct StepRow {
    std::string status;
    std::string log;
    std::optional<uint64_t> duration_ms;
};

struct StepRowsCase {
    const char* what;
    std::vector<std::string> steps;
    mw_compute::job::JobStatus job_status;
    std::string stdout_tail;
    std::string stderr_tail;
    int32_t exit_code;
    uint64_t execution_time_ms;
    std::vector<mw_compute::result::StepTime> step_times;
    std::vector<StepRow> want;
};

ComputeJob job_of(const StepRowsCase& c) {
    ComputeJob job;
    job.id = "job-1";
    for (const auto& name : c.steps) job.config.steps.push_back({.name = name, .run = "true"});
    job.status = c.job_status;
    return job;
}

JobResult result_of(const StepRowsCase& c) {
    JobResult r;
    r.job_id = "job-1";
    r.exit_code = c.exit_code;
    r.stdout_tail = c.stdout_tail;
    r.stderr_tail = c.stderr_tail;
    r.execution_time_ms = c.execution_time_ms;
    r.step_times = c.step_times;
    return r;
}

void expect_rows(const nlohmann::json& rows, const std::vector<std::string>& steps, const std::vector<StepRow>& want,
                 const char* what) {
    ASSERT_TRUE(rows.is_array()) << what;
    ASSERT_EQ(rows.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(row.at("index"), i) << what;
        EXPECT_EQ(row.at("name"), steps[i]) << what << " step " << i;
        EXPECT_EQ(row.at("status"), want[i].status) << what << " step " << i;
        EXPECT_EQ(row.at("log"), want[i].log) << what << " step " << i;
        if (want[i].duration_ms)
            EXPECT_EQ(row.value("duration_ms", uint64_t{0}), *want[i].duration_ms) << what << " step " << i;
        else
            EXPECT_FALSE(row.contains("duration_ms")) << what << " step " << i;
    }
}

TEST(StepRows, ReadFromTheScriptsOutput) {
    const std::vector<StepRowsCase> cases = {
        {"every step ran", {"build", "test"}, status::Completed{"r"},
         "=== build ===\ncompiling\n=== test ===\nall good\n", "", 0, 1234, {},
         {{"success", "compiling\n", {}}, {"success", "all good\n", {}}}},
        {"timed steps", {"build", "test"}, status::Completed{"r"},
         "=== build ===\ncompiling\n=== test ===\nall good\n", "", 0, 1234, {{0, 40}, {1, 60}},
         {{"success", "compiling\n", 40}, {"success", "all good\n", 60}}},
        {"the last step failed", {"build", "test"}, status::Failed{"exit code 3"},
         "=== build ===\nok\n=== test ===\nboom\n", "[marrowfen] step 'test' failed with exit code 3\n", 3, 10, {},
         {{"success", "ok\n", {}}, {"failure", "boom\n", {}}}},
        {"a failure under continue-on-error", {"lint", "test"}, status::Completed{"r"},
         "=== lint ===\nwarn\n[marrowfen] step failed with exit code 2 (continue-on-error)\n=== test ===\nok\n", "", 0,
         10, {},
         {{"failure", "warn\n[marrowfen] step failed with exit code 2 (continue-on-error)\n", {}}, {"success", "ok\n", {}}}},
        // The tail begins inside the first step: its first line may be cut and is left out.
        {"a cut tail", {"build", "test"}, status::Completed{"r"}, "ial line\nmore\n=== test ===\nok\n", "", 0, 10, {},
         {{"success", "more\n", {}}, {"success", "ok\n", {}}}},
        {"one step ran", {"only"}, status::Completed{"r"}, "=== only ===\ndone\n", "", 0, 900, {},
         {{"success", "done\n", 900}}},
        // Cancelled while the first step ran: no failure line, the second step never began.
        {"cancelled mid-step", {"a", "b"}, status::Cancelled{}, "=== a ===\nworking\n", "", 137, 500, {},
         {{"cancelled", "working\n", 500}, {"cancelled", "", {}}}},
    };
    for (const auto& c : cases) {
        const auto job = job_of(c);
        const auto result = result_of(c);
        expect_rows(marrowfen::api::steps_json(job, &result), c.steps, c.want, c.what);
    }
}

TEST(StepRows, WithoutAResultNothingRan) {
    const std::vector<std::pair<mw_compute::job::JobStatus, std::string>> cases = {
        {status::Pending{}, "pending"}, {status::Cancelled{}, "cancelled"}, {status::Failed{"need failed"}, "skipped"}};
    for (const auto& [st, want] : cases) {
        StepRowsCase c{"no result", {"build", "test"}, st, "", "", 0, 0, {}, {}};
        const auto job = job_of(c);
        expect_rows(marrowfen::api::steps_json(job, nullptr), c.steps, {{want, "", {}}, {want, "", {}}},
                    want.c_str());
    }
}

}  // namespace
