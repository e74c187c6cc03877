/*
 * Checks build_script in two ways: by comparing the shell text it gives for lists of job steps,
 * and by running that text with real sh and looking at the exit status, the standard output and
 * the outputs file. The text tests fix the layout of headers, guards, skip messages and MF_
 * variables; the shell tests show those variables carrying a failure or an outcome from one step
 * to the next. step and ctx_with_matrix build the inputs, and run_script runs a script in a
 * scratch folder with an outputs file that starts empty.
 */
#include "mw_runner/job_script.hpp"

#include <gtest/gtest.h>

#include "mw_runner/capped_read.hpp"
#include "mw_runner/job_outputs.hpp"
#include "mw_core/process.hpp"
#include "runner_fixture.hpp"

namespace mw_compute::runner {
namespace {

using job::JobStep;
using job::RunCondition;
using mw_runner_test::TempDir;
using mw_runner_test::write_file;

JobStep step(std::string name, std::string run, RunCondition cond = RunCondition::success(),
             std::optional<std::string> id = std::nullopt, bool continue_on_error = false,
             std::optional<std::string> dir = std::nullopt) {
    // JobStep is filled by position and takes the folder before the id, while this helper takes
    // the id first. Both are optional strings, so swapping them would still compile and send the
    // id to cd.
    return JobStep{std::move(name), std::move(run), std::move(cond), continue_on_error, std::move(dir), std::move(id)};
}

ifexpr::IfContext ctx_with_matrix(std::map<std::string, std::string> matrix = {}) {
    return script_context({}, std::move(matrix), {});
}

size_t count_of(const std::string& hay, std::string_view needle) {
    size_t n = 0;
    // The search resumes one character after a match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST(BuildScript, NoSteps) {
    EXPECT_EQ(build_script({}, ctx_with_matrix()), "#!/bin/sh\nMF_FAILED=0\nMF_FAIL_CODE=0\n\nexit $MF_FAIL_CODE\n");
}

TEST(BuildScript, AlwaysStepLayout) {
    const std::string want =
        "#!/bin/sh\nMF_FAILED=0\nMF_FAIL_CODE=0\n\n"
        "echo '=== Build ==='\n"
        "(set -e\nmake\n)\n"
        "MF_RC=$?\n"
        "if [ $MF_RC -ne 0 ]; then\n"
        "if [ \"$MF_FAILED\" -eq 0 ]; then MF_FAIL_CODE=$MF_RC; fi\n"
        "MF_FAILED=1\n"
        "echo \"[marrowfen] step 'Build' failed with exit code $MF_RC${MARROWFEN_WORKFLOW_FILE:+ (workflow file "
        "$MARROWFEN_WORKFLOW_FILE)}; its commands are lines 7-7 of run.sh\" >&2\n"
        "fi\n"
        "\n"
        "exit $MF_FAIL_CODE\n";
    EXPECT_EQ(build_script({step("Build", "make", RunCondition::always())}, ctx_with_matrix()), want);
}

TEST(BuildScript, IdsWorkingFolderAndContinueOnError) {
    const std::string script = build_script(
        {step("Lint", "true", RunCondition::success(), "my.step", true, "it's")}, ctx_with_matrix());
    // The marker keeps the id my.step as written, while a shell variable needs a valid name and so
    // gets MY_STEP. With continue-on-error the failure branch sets only the outcome and leaves
    // MF_FAILED and MF_FAIL_CODE alone, so later success() steps still run. The apostrophe in the
    // folder name ends the quoted text, is added escaped, and the quote opens again.
    const std::string want =
        "echo '=== Lint ==='\n"
        "if [ \"$MF_FAILED\" -eq 0 ]; then\n"
        "[ -n \"$MF_OUTPUTS\" ] && echo \"__MF_STEP__=my.step\" >> \"$MF_OUTPUTS\"\n"
        "(cd 'it'\\''s' && set -e\ntrue\n)\n"
        "MF_RC=$?\n"
        "MF_STEP_MY_STEP_OUTCOME=success\n"
        "if [ $MF_RC -ne 0 ]; then\n"
        "echo \"[marrowfen] step failed with $MF_RC (continue-on-error)\"\n"
        "MF_STEP_MY_STEP_OUTCOME=failure\n"
        "fi\n"
        "else\n"
        "MF_STEP_MY_STEP_OUTCOME=skipped\n"
        "echo '[marrowfen] skipping step Lint (if: success())'\n"
        "fi\n"
        "\n";
    EXPECT_NE(script.find(want), std::string::npos) << script;
}

TEST(BuildScript, OutputReaderOnlyWhenAConditionReadsSteps) {
    const auto with = build_script({step("a", "true", RunCondition::of_expr("steps.x.outputs.k == 'v'")),
                                    step("b", "true", RunCondition::of_expr("steps.x.outcome == 'success'"))},
                                   ctx_with_matrix());
    // Both conditions read steps, yet the function is to be defined just once.
    EXPECT_EQ(count_of(with, "mf_step_output() {\n"), 1u);
    const size_t at = with.find("mf_step_output() {\n");
    // 38 is the length of the preamble with its newlines: 10 for the shebang line, 12 for
    // MF_FAILED=0, 15 for MF_FAIL_CODE=0 and 1 for the blank line. The function has to stand
    // before the first step whose condition may call it.
    EXPECT_EQ(at, 38u);
    // The reader's ten lines, up to the first step's header.
    EXPECT_EQ(with.find("echo '=== a ==='"), 38u + 408u);

    const auto without = build_script({step("a", "true", RunCondition::failure()),
                                       step("b", "true", RunCondition::of_expr("matrix.os == 'linux'"))},
                                      ctx_with_matrix({{"os", "linux"}}));
    EXPECT_EQ(count_of(without, "mf_step_output"), 0u);
}

TEST(BuildScript, ConstantConditionsAreDecidedWhenBuilt) {
    const auto linux_script =
        build_script({step("Only linux", "echo hi", RunCondition::of_expr("matrix.os == 'linux'"))},
                     ctx_with_matrix({{"os", "linux"}}));
    // Matrix values are known while the script is built, so a condition that is true there leaves
    // no test behind in the shell text.
    EXPECT_EQ(linux_script.find("else\n"), std::string::npos);  // no guard
    EXPECT_EQ(count_of(linux_script, "skipping"), 0u);

    const auto mac = build_script({step("Only linux", "echo hi", RunCondition::of_expr("matrix.os == 'linux'"), "s")},
                                  ctx_with_matrix({{"os", "mac"}}));
    // With os set to mac the condition is false at build time and the step's commands are left out
    // altogether. Its outcome is still set to skipped, so a later step can read it.
    EXPECT_EQ(mac.find("(set -e"), std::string::npos);
    EXPECT_NE(mac.find("MF_STEP_S_OUTCOME=skipped\necho '[marrowfen] skipping step Only linux (if: matrix.os == '\\''linux'\\'')'\n"),
              std::string::npos)
        << mac;

    const auto broken = build_script({step("Odd", "echo hi", RunCondition::of_expr("((("))}, ctx_with_matrix());
    // A condition that cannot be parsed counts as false: the step is skipped, not run, and the
    // message shows the condition as written.
    EXPECT_EQ(broken.find("(set -e"), std::string::npos);
    EXPECT_NE(broken.find("echo '[marrowfen] skipping step Odd (if: ((()'\n"), std::string::npos);
}

// The script run by real sh in a scratch folder, with an outputs file.
struct Ran {
    // Stays -1 when sh could not be started or did not exit by itself; no case expects that value,
    // so such a run cannot pass for a good one.
    int status = -1;
    std::string out;
    std::string outputs;
};

Ran run_script(const std::string& script, const TempDir& dir) {
    write_file(dir.path() / "run.sh", script);
    write_file(dir.path() / "outputs.env", "");
    mw_core::process::Command cmd{.program = "sh", .args = {(dir.path() / "run.sh").string()}, .cwd = dir.path()};
    // The script writes its step markers only if MF_OUTPUTS is not empty, and the steps of these
    // tests append to the file it names.
    cmd.env = {{"MF_OUTPUTS", (dir.path() / "outputs.env").string()}};
    auto r = mw_core::process::run(cmd);
    EXPECT_TRUE(r.has_value());
    Ran ran;
    if (r) {
        ran.status = r->status.exited ? r->status.code : -1;
        ran.out = r->out;
    }
    ran.outputs = read_capped_exact(dir.path() / "outputs.env", kOutputsCap).value_or("");
    return ran;
}

TEST(BuildScript, RunsInShell) {
    struct Case {
        std::string name;
        std::vector<JobStep> steps;
        int status;
        std::vector<std::string> seen;     // lines that must appear in standard output
        std::vector<std::string> not_seen;  // lines that must not
    };
    // In the first case step two exits 3, which sets MF_FAILED to 1 and MF_FAIL_CODE to 3. Step
    // three is skipped, cleanup runs because of failure(), and last exits 5 without changing the
    // code, which is stored only while MF_FAILED is 0; so the script ends with 3. In the outputs
    // case the line path=wrong lies inside the multi-line value of note, so path must still read
    // out/app.
    const Case cases[] = {
        {"first failure decides",
         {step("one", "echo one"), step("two", "echo two; exit 3"), step("three", "echo three"),
          step("cleanup", "echo cleanup", RunCondition::failure()), step("last", "exit 5", RunCondition::always())},
         3,
         {"one", "two", "[marrowfen] skipping step three (if: success())", "cleanup"},
         {"three"}},
        {"set -e ends a step at its first failing command",
         {step("s", "false\necho after")},
         1,
         {},
         {"after"}},
        {"continue-on-error keeps the job green",
         {step("flaky", "exit 4", RunCondition::success(), std::nullopt, true), step("next", "echo next"),
          step("on failure", "echo nope", RunCondition::failure())},
         0,
         {"[marrowfen] step failed with 4 (continue-on-error)", "next",
          "[marrowfen] skipping step on failure (if: failure())"},
         {"nope"}},
        {"cancelled never runs",
         {step("c", "echo ran", RunCondition::cancelled(), "c"), step("check", "echo outcome=$MF_STEP_C_OUTCOME")},
         0,
         {"[marrowfen] skipping step c (if: cancelled())", "outcome=skipped"},
         {"ran"}},
        {"outputs and outcomes of earlier steps",
         {step("build", "echo 'path=out/app' >> \"$MF_OUTPUTS\"\necho 'note<<EOF' >> \"$MF_OUTPUTS\"\n"
                        "echo 'path=wrong' >> \"$MF_OUTPUTS\"\necho EOF >> \"$MF_OUTPUTS\"",
               RunCondition::success(), "build-1"),
          step("uses it", "echo \"got $(mf_step_output build-1 path)\"",
               RunCondition::of_expr("steps.build-1.outputs.path == 'out/app'")),
          step("not this", "echo wrong branch", RunCondition::of_expr("steps.build-1.outputs.path == 'other'")),
          step("outcome", "echo outcome ok",
               RunCondition::of_expr("${{ steps.build-1.outcome == 'success' && success() }}"))},
         0,
         {"got out/app", "[marrowfen] skipping step not this (if: steps.build-1.outputs.path == 'other')", "outcome ok"},
         {"wrong branch"}},
        {"quotes and dollars in names, conditions and ids print as written",
         {step("Don't \"$HOME\"", "echo 'k=v' >> \"$MF_OUTPUTS\"", RunCondition::success(), "a\"$b`c"),
          step("Won't run", "echo ran", RunCondition::of_expr("matrix.os == 'it''s'")),
          step("read", "echo \"got $(mf_step_output 'a\"$b`c' k)\"", RunCondition::of_expr("steps.x.outcome != 'y'"))},
         0,
         {"=== Don't \"$HOME\" ===", "[marrowfen] skipping step Won't run (if: matrix.os == 'it''s')", "got v"},
         {"ran"}},
        {"a condition with no shell form is decided once, with success() true",
         {step("static yes", "echo yes", RunCondition::of_expr("success() && !contains(steps.a.outputs.x, 'q')")),
          step("static no", "echo no", RunCondition::of_expr("startsWith(steps.a.outputs.x, 'q')"))},
         0,
         {"yes", "[marrowfen] skipping step static no (if: startsWith(steps.a.outputs.x, 'q'))"},
         {"no"}},
        {"working folder with an apostrophe",
         {step("mk", "mkdir \"it's\""), step("in", "pwd | sed 's#.*/##'", RunCondition::success(), std::nullopt, false, "it's")},
         0,
         {"it's"},
         {}},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps outputs and directories left by one case out of the
        // next.
        TempDir dir;
        const Ran ran = run_script(build_script(c.steps, ctx_with_matrix()), dir);
        EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.out;
        // The added newline lets the first line of output match the whole-line search below. Whole
        // lines matter: "three" must be missing as a line, although the message about skipping
        // step three contains the word.
        const std::string out = "\n" + ran.out;
        for (const auto& s : c.seen) EXPECT_NE(out.find("\n" + s + "\n"), std::string::npos) << c.name << ": " << s << "\n" << ran.out;
        for (const auto& s : c.not_seen) EXPECT_EQ(out.find("\n" + s + "\n"), std::string::npos) << c.name << ": " << s;
    }
}

TEST(BuildScript, MarkersSeparateStepOutputs) {
    TempDir dir;
    const Ran ran = run_script(build_script({step("a", "echo k=1 >> \"$MF_OUTPUTS\"", RunCondition::success(), "a"),
                                             step("skipped", "echo k=x >> \"$MF_OUTPUTS\"", RunCondition::failure(), "s"),
                                             step("b", "echo k=2 >> \"$MF_OUTPUTS\"", RunCondition::success(), "b")},
                                            ctx_with_matrix()),
                               dir);
    // The marker is written inside the guard, so the skipped step leaves neither marker nor value.
    // Both other steps write k, and only the marker in front tells the parser whose value it is.
    EXPECT_EQ(ran.outputs, "__MF_STEP__=a\nk=1\n__MF_STEP__=b\nk=2\n");
    const auto parsed = parse_marrowfen_outputs_with_steps(ran.outputs);
    EXPECT_EQ(parsed.steps, (StepOutputs{{"a", {{"k", "1"}}}, {"b", {{"k", "2"}}}}));
}

TEST(BuildScript, UnnamedStepsAreNamedByTheirFirstCommandAndFailuresNameTheJob) {
    // The first step has no name and takes its first line that is not blank, trimmed, after "Run
    // ". The second has no commands either and gets its position, counted from 1. The third
    // argument puts the job's name into the failure message.
    const auto script = build_script({step("", "\n  echo hello  \nmore"), step("", "")}, ctx_with_matrix(), "CI / build");
    EXPECT_NE(script.find("echo '=== Run echo hello ==='\n"), std::string::npos) << script;
    EXPECT_NE(script.find("echo '=== step 2 ==='\n"), std::string::npos) << script;
    EXPECT_EQ(script.find("===  ==="), std::string::npos);
    EXPECT_NE(script.find("[marrowfen] step 'Run echo hello' of job 'CI / build' failed with exit code $MF_RC"),
              std::string::npos)
        << script;
}

}  // namespace
}  // namespace mw_compute::runner
