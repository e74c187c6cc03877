/*
 * Checks what is kept of a job script after one of its steps fails. build_script makes the script,
 * real sh runs it, and keep_failed_script gets the script, its standard error and the secret
 * values. From the failure message it finds the step, and it gives back the masked text, whole or,
 * for a large script, cut to that step's lines. The last test hands first_failed_step ready-made
 * messages to fix which of them count.
 */
#include "kept_script.hpp"

#include <gtest/gtest.h>

#include "mw_runner/job_outputs.hpp"
#include "mw_runner/job_script.hpp"
#include "mw_core/process.hpp"
#include "runner_fixture.hpp"

namespace mw_compute::runner {
namespace kept_script_test {

using job::JobStep;
using job::RunCondition;
using mw_runner_test::TempDir;
using mw_runner_test::write_file;

JobStep step(std::string name, std::string run) {
    return JobStep{std::move(name), std::move(run), RunCondition::success(), false, std::nullopt, std::nullopt};
}

// The 1-based number of the line of `script` equal to `line`, found by reading the text.
uint32_t line_number_of(const std::string& script, std::string_view line) {
    uint32_t n = 1;
    size_t at = 0;
    while (at <= script.size()) {
        const size_t nl = script.find('\n', at);
        // On a last line without a newline nl is npos, and substr cuts the oversized length down
        // to what is left.
        if (std::string_view(script).substr(at, nl - at) == line) return n;
        if (nl == std::string::npos) break;
        at = nl + 1;
        ++n;
    }
    // Real lines count from 1, so 0 can only mean that the line was not found.
    return 0;
}

// Runs the script with real sh; gives its standard error.
std::string stderr_of(const std::string& script) {
    TempDir dir;
    write_file(dir.path() / "run.sh", script);
    mw_core::process::Command cmd{.program = "sh", .args = {(dir.path() / "run.sh").string()}, .cwd = dir.path()};
    auto r = mw_core::process::run(cmd);
    EXPECT_TRUE(r.has_value());
    return r ? r->err : std::string();
}

// The middle step is the one that fails. Its curl ends in || true so that set -e lets the step go
// on to false. The last echo is never reached but still belongs to the step's line range.
const std::vector<JobStep> kSteps = {
    step("Build", "echo building"),
    step("Don't test", "echo first-of-test\ncurl -H 'token: s3cr3t-value' http://127.0.0.1:9/ >/dev/null 2>&1 || true\nfalse\necho never"),
    step("Deploy", "echo deploying"),
};

TEST(KeptScript, FailingStepLinesAndMaskedSecretFromARealRun) {
    const std::string script = build_script(kSteps, script_context({}, {}, {}), "ci");
    const std::string err = stderr_of(script);
    const std::vector<std::string> secrets = ordered_secret_values(std::vector<std::string>{"s3cr3t-value", ""});
    const auto kept = keep_failed_script(script, err, secrets);

    ASSERT_TRUE(kept.failed_step.has_value()) << err;
    // The name as the script prints it: its apostrophe turned typographic.
    EXPECT_EQ(kept.failed_step->name, "Don\u2019t test");
    EXPECT_EQ(kept.failed_step->first_line, line_number_of(script, "echo first-of-test"));
    EXPECT_EQ(kept.failed_step->last_line, line_number_of(script, "echo never"));
    EXPECT_TRUE(kept.whole);
    EXPECT_EQ(kept.first_line, 1u);
    EXPECT_EQ(kept.text.find("s3cr3t-value"), std::string::npos);
    EXPECT_NE(kept.text.find("curl -H 'token: ***' http://127.0.0.1:9/"), std::string::npos);
    // Apart from the mask, the script as it ran.
    std::string masked = script;
    // 12 is the length of the token value. Replacing the first match is enough, since the value
    // stands in the script once.
    masked.replace(masked.find("s3cr3t-value"), 12, "***");
    EXPECT_EQ(kept.text, masked);
}

TEST(KeptScript, LargeScriptKeepsOnlyTheFailingStepLines) {
    std::vector<JobStep> steps = kSteps;
    // A line of number signs is a shell comment, so this step succeeds and only makes the script
    // too large to be kept whole. Placed in front, it moves the failing step down, and first_line
    // must still count from the top of the full script.
    steps.insert(steps.begin(), step("Noise", std::string(70 * 1024, '#')));
    const std::string script = build_script(steps, script_context({}, {}, {}), "ci");
    const auto kept = keep_failed_script(script, stderr_of(script), ordered_secret_values(std::vector<std::string>{"s3cr3t-value"}));
    ASSERT_TRUE(kept.failed_step.has_value());
    EXPECT_FALSE(kept.whole);
    EXPECT_EQ(kept.first_line, line_number_of(script, "echo first-of-test"));
    EXPECT_EQ(kept.text,
              "echo first-of-test\ncurl -H 'token: ***' http://127.0.0.1:9/ >/dev/null 2>&1 || true\nfalse\necho never\n");
}

TEST(KeptScript, ReadsOnlyTheScriptsOwnFailureLine) {
    struct Case {
        std::string err;
        std::optional<result::FailedStep> want;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"boom\n[marrowfen] step 'a' failed with exit code 2; its commands are lines 5-9 of run.sh\n"
         "[marrowfen] step 'b' failed with exit code 1; its commands are lines 12-12 of run.sh\n",
         result::FailedStep{"a", 5, 9}},
        {"[marrowfen] step 'x' of job 'j' failed with exit code 1 (workflow file w.yml); its commands are lines 3-4 of run.sh\r\n",
         result::FailedStep{"x", 3, 4}},
        {" [marrowfen] step 'a' failed; its commands are lines 5-9 of run.sh\n", std::nullopt},
        {"[marrowfen] step 'a' failed; its commands are lines 9-5 of run.sh\n", std::nullopt},
        {"[marrowfen] step 'a' failed; its commands are lines 5-9 of run.sh trailing\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(first_failed_step(c.err), c.want) << c.err;
}

}  // namespace kept_script_test
}  // namespace mw_compute::runner
