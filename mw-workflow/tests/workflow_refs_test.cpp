#include "workflow_refs.hpp"

#include <gtest/gtest.h>

#include "mw_workflow/workflow.hpp"

namespace mw_compute::workflow {
namespace {

TEST(UnreadExpressions, WhichReferencesExpansionLeavesAsWritten) {
    // A job with a matrix of os and an include entry that lacks it, needing job "lint".
    StepTextScope scope;
    scope.job = "build";
    scope.combinations = {{"os", "arch"}, {"arch"}};
    scope.needs = {"lint"};
    scope.inputs = true;
    StepTextScope push_only = scope;
    push_only.inputs = false;
    struct Case {
        const char* inner;
        const StepTextScope* scope;
        bool warned;
        const char* instead;
    };
    const Case cases[] = {
        {"matrix.arch", &scope, false, ""},
        {"matrix.os", &scope, true, ""},  // the include entry lacks it
        {"matrix.cpu", &scope, true, ""},
        {"matrix.os.name", &scope, true, ""},
        {"secrets.TOKEN", &scope, false, ""},
        {"secrets.NOT_SET", &scope, false, ""},  // removed, never left
        {"secrets.MY-KEY", &scope, true, ""},
        {"inputs.level", &scope, false, ""},
        {"inputs.level", &push_only, true, ""},
        {"needs.lint.outputs.version", &scope, false, ""},
        {"needs.test.outputs.version", &scope, true, "needs: [test] in job build"},
        {"needs.lint.result", &scope, true, "if: needs.lint.result == 'success'"},
        {"needs.lint.outputs", &scope, true, ""},
        {"env.CC", &scope, true, "$CC"},
        {"github.sha", &scope, true, "$(git rev-parse HEAD)"},
        {"github.output", &scope, true, "$MF_OUTPUTS"},
        {"github.step_summary", &scope, true, "$MF_SUMMARY"},
        {"github.event.head_commit.message", &scope, true, ""},
        {"runner.os", &scope, true, "$(uname -s)"},
        {"steps.build.outputs.path", &scope, true, ""},
        {"marrowfen.sha", &scope, true, "$(git rev-parse HEAD)"},
        {"hashFiles('**/*.lock')", &scope, true, ""},
        {"matrix.arch == 'x64'", &scope, true, ""},
    };
    for (const auto& c : cases) {
        auto u = unread_expression(c.inner, *c.scope);
        EXPECT_EQ(u.has_value(), c.warned) << c.inner;
        if (u) {
            EXPECT_EQ(u->instead, c.instead) << c.inner;
            EXPECT_FALSE(u->why.empty()) << c.inner;
        }
    }
    EXPECT_EQ(unset_ci_variable("GITHUB_OUTPUT")->instead, "$MF_OUTPUTS");
    EXPECT_EQ(unset_ci_variable("GITHUB_STEP_SUMMARY")->instead, "$MF_SUMMARY");
    EXPECT_FALSE(unset_ci_variable("MF_OUTPUTS").has_value());
    EXPECT_FALSE(unset_ci_variable("HOME").has_value());
}

TEST(UnreadExpressions, ReadingAWorkflowWarnsWithLinesAndWhatToWrite) {
    const char* text =
        "on: push\n"                                         // 1
        "env:\n"                                             // 2
        "  REV: ${{ github.sha }}\n"                         // 3
        "jobs:\n"                                            // 4
        "  build:\n"                                         // 5
        "    strategy: {matrix: {os: [linux]}}\n"            // 6
        "    env:\n"                                         // 7
        "      CC: gcc\n"                                    // 8
        "    steps:\n"                                       // 9
        "      - run: |\n"                                   // 10
        "          echo ${{ matrix.os }} ${{ secrets.T }}\n"  // 11
        "          echo ${{ env.CC }}\n"                     // 12
        "          echo v=1 >> $GITHUB_OUTPUT\n"             // 13
        "          echo ${{ env.CC }}\n"                     // 14
        "      - run: echo \"${{ matrix.arch }}\"\n"         // 15
        "        env:\n"                                     // 16
        "          WHO: ${{ needs.lint.result }}\n"          // 17
        "      - run: echo $GITHUB_OUTPUT\n"                 // 18
        "        env: {GITHUB_OUTPUT: out.txt}\n";           // 19
    auto wf = parse_workflow(text);
    ASSERT_TRUE(wf.has_value()) << wf.error().message;
    EXPECT_EQ(wf->warnings,
              (std::vector<std::string>{
                  "line 3: \"${{ github.sha }}\" in the workflow's env is left as written: the github context is not "
                  "substituted in step text; write $(git rev-parse HEAD) instead",
                  "line 12: \"${{ env.CC }}\" in step 1 of job build is left as written: the env context is not "
                  "substituted; the value is in the step's environment; write $CC instead",
                  "line 14: \"${{ env.CC }}\" in step 1 of job build is left as written: the env context is not "
                  "substituted; the value is in the step's environment; write $CC instead",
                  "line 13: \"$GITHUB_OUTPUT\" in step 1 of job build is left as written: no runner here sets "
                  "GITHUB_OUTPUT; write $MF_OUTPUTS instead",
                  "line 15: \"${{ matrix.arch }}\" in step 2 of job build is left as written: job build has no matrix "
                  "key arch",
                  "line 17: \"${{ needs.lint.result }}\" in step 2 of job build is left as written: a job's result is "
                  "known to if: conditions, not to step text; write if: needs.lint.result == 'success' instead",
              }));
}

TEST(UnreadExpressions, AFileOfManyIsListedUpToABound) {
    std::string text = "on: push\njobs:\n  j:\n    steps:\n      - run: |\n";
    for (int i = 0; i < 150; ++i) text += "          echo ${{ runner.name }}\n";
    auto wf = parse_workflow(text);
    ASSERT_TRUE(wf.has_value()) << wf.error().message;
    ASSERT_EQ(wf->warnings.size(), 101u);
    EXPECT_EQ(wf->warnings[0],
              "line 6: \"${{ runner.name }}\" in step 1 of job j is left as written: the runner context is not "
              "substituted in step text");
    EXPECT_EQ(wf->warnings[99].substr(0, 9), "line 105:");
    EXPECT_EQ(wf->warnings[100], "50 more expressions or variables left as written are not listed");
}

TEST(UnreadExpressions, ALongExpressionIsShownCut) {
    const std::string name(5000, 'x');
    const std::string text = "on: push\njobs:\n  j:\n    steps:\n      - run: echo ${{ env." + name + " }}\n";
    auto wf = parse_workflow(text);
    ASSERT_TRUE(wf.has_value()) << wf.error().message;
    ASSERT_EQ(wf->warnings.size(), 1u);
    // 200 bytes of the expression, then an ellipsis; the same for the variable to write instead.
    const std::string expr = "${{ env." + name + " }}";
    const std::string dollar = "$" + name;
    EXPECT_EQ(wf->warnings[0], "line 5: \"" + expr.substr(0, 200) + "\u2026\" in step 1 of job j is left as written: "
                               "the env context is not substituted; the value is in the step's environment; write " +
                                   dollar.substr(0, 200) + "\u2026 instead");
}

}  // namespace
}  // namespace mw_compute::workflow
