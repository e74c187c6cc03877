// Context references: substitution, listing, checking and moving needs outputs out of scripts.
#include "mw_workflow/workflow_context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mw_workflow/workflow.hpp"

namespace {

using namespace mw_compute::workflow;

TEST(WorkflowContext, SubstituteMatrix) {
    ContextValues combo{{"os", "linux"}, {"arch", "x64"}};
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"run-${{ matrix.os }}-${{matrix.arch}}", "run-linux-x64"},
        {"${{  matrix.os\t}}", "linux"},            // any spacing inside the braces
        {"${{ matrix.missing }}", "${{ matrix.missing }}"},  // unknown axes stay
        {"${{ secrets.os }} ${{ matrix }}", "${{ secrets.os }} ${{ matrix }}"},
        {"${{ x ${{ matrix.os }}", "${{ x linux"},  // nested in an unrelated opening
        {"${{ matrix.os", "${{ matrix.os"},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute_matrix(c.in, combo), c.want) << c.in;
    EXPECT_EQ(substitute_matrix("${{ matrix.os }}", {}), "${{ matrix.os }}");
}

TEST(WorkflowContext, SubstituteContext) {
    ContextValues secrets{{"TOKEN", "t0k"}, {"A-B", "ab"}, {"LOOP", "${{ secrets.TOKEN }}"}};
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"x=${{ secrets.TOKEN }}", "x=t0k"},
        {"x=${{secrets.TOKEN}}", "x=t0k"},
        {"x=${{   secrets.TOKEN }}", "x="},  // a known name spelt with other spacing is dropped
        {"x=${{secrets.TOKEN }}|${{ secrets.TOKEN}}", "x=|"},
        {"x=${{\tsecrets.TOKEN\t}}", "x="},
        {"${{  secrets.A-B }}", "${{  secrets.A-B }}"},  // not a plain name, not a plain spelling: left alone
        {"x=${{ secrets.UNKNOWN }}!", "x=!"},  // unknown names become empty
        {"${{ secrets.MY-KEY }}", "${{ secrets.MY-KEY }}"},  // not a plain name: left alone
        {"${{ secrets.A-B }}", "ab"},
        {"${{ secrets.LOOP }}", "${{ secrets.TOKEN }}"},  // inserted values are not scanned again
        {"${{ matrix.os }} ${{ secretsX.TOKEN }}", "${{ matrix.os }} ${{ secretsX.TOKEN }}"},
        {"a ${{ secrets.TOKEN }} b ${{secrets.TOKEN}} c ${{ secrets.TOKEN}} d", "a t0k b t0k c  d"},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute_context(c.in, secrets, "secrets"), c.want) << c.in;
    EXPECT_EQ(substitute_marrowfen("ci-${{ marrowfen.run_id }}", {{"run_id", "r1"}}), "ci-r1");
}

TEST(WorkflowContext, ContextRefsInOrderWithRepeats) {
    EXPECT_EQ(context_refs("${{ inputs.a }}${{inputs.b}} ${{ inputs.a }} ${{ inputs.x-y }} ${{ secrets.c }}", "inputs"),
              (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(context_refs("${{ inputs. }}", "inputs").empty());
}

WorkflowJob job_of(std::string_view yaml) {
    auto wf = parse_workflow(std::string("on: push\njobs:\n  j:\n") + std::string(yaml));
    EXPECT_TRUE(wf) << wf.error().message;
    return wf->jobs.at("j");
}

TEST(WorkflowContext, CheckContextRefsTable) {
    struct Case {
        const char* job;
        const char* error;  // empty: passes
    } cases[] = {
        {"    steps: [{run: 'echo ${{ inputs.known }} ${{ secrets.S }}'}]\n", ""},
        {"    name: ${{ inputs.nope }}\n    steps: [{run: x}]\n", "job j references undeclared input nope"},
        {"    env: {A: '${{ secrets.NOPE }}'}\n    steps: [{run: x}]\n", "job j references unknown secret NOPE"},
        {"    if: ${{ inputs.gone == 'x' }}\n    steps: [{run: x}]\n", ""},  // one reference spans the whole if
        {"    if: inputs.gone\n    steps: [{run: x}]\n", ""},  // bare names are no references
        {"    steps: [{name: '${{ inputs.n }}', run: x}]\n", "job j references undeclared input n"},
        {"    steps: [{run: x, env: {E: '${{ secrets.E }}'}}]\n", "job j references unknown secret E"},
        {"    steps: [{run: x, if: '${{ secrets.I }}'}]\n", "job j references unknown secret I"},
        {"    services: {db: {image: 'pg:${{ inputs.v }}'}}\n    steps: [{run: x}]\n",
         "job j references undeclared input v"},
        {"    container: {image: alpine, credentials: {username: u, password: '${{ secrets.P }}'}}\n"
         "    steps: [{run: x}]\n",
         "job j references unknown secret P"},
        // Texts that are not checked.
        {"    steps: [{uses: ./a.yml, with: {k: '${{ inputs.w }}'}, working-directory: '${{ inputs.d }}'}]\n"
         "    outputs: {o: '${{ secrets.O }}'}\n    concurrency: '${{ inputs.c }}'\n",
         ""},
    };
    for (const auto& c : cases) {
        auto r = check_context_refs(job_of(c.job), "j", {{"known", "1"}}, {{"S", "s"}});
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(r) << c.job << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.job;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(WorkflowContext, NeedsOutputsReachScriptsThroughTheEnvironment) {
    std::map<std::string, std::string> env{{"MF_NEEDS_B_OUTPUTS_V", "taken"}};
    auto script = lift_needs_outputs(
        "echo \"${{ needs.build.outputs.ver }}\" ${{needs.build.outputs.ver}} ${{ needs.b.outputs.v }} "
        "${{ needs.x }} ${{ steps.s.outputs.o }}",
        env, false);
    EXPECT_EQ(script,
              "echo \"${MF_NEEDS_BUILD_OUTPUTS_VER}\" ${MF_NEEDS_BUILD_OUTPUTS_VER} ${MF_NEEDS_B_OUTPUTS_V_2} "
              "${{ needs.x }} ${{ steps.s.outputs.o }}");
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"MF_NEEDS_BUILD_OUTPUTS_VER", "${{ needs.build.outputs.ver }}"},
                                                      {"MF_NEEDS_B_OUTPUTS_V", "taken"},
                                                      {"MF_NEEDS_B_OUTPUTS_V_2", "${{ needs.b.outputs.v }}"}}));
    std::map<std::string, std::string> env2;
    EXPECT_EQ(lift_needs_outputs("--key 'k-${{ needs.a-b.outputs.h }}'", env2, true),
              "--key 'k-'\"${MF_NEEDS_A_B_OUTPUTS_H}\"''");
}

// What a hostile value does once the scheduler has filled the environment: it stays data.
TEST(WorkflowContext, LiftedScriptsKeepHostileValuesAsData) {
    std::map<std::string, std::string> env;
    const std::string hostile = "$(touch pwned)`touch pwned2`';touch pwned3;'\"";
    struct Case {
        std::string script;
        std::string want;
    } cases[] = {
        {lift_needs_outputs("printf '%s|' \"${{ needs.a.outputs.v }}\"", env, false), hostile + "|"},
        {lift_needs_outputs("printf '%s|' 'pre-${{ needs.a.outputs.v }}-post'", env, true), "pre-" + hostile + "-post|"},
    };
    auto dir = std::filesystem::temp_directory_path() / ("mw-lift-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::setenv("MF_NEEDS_A_OUTPUTS_V", hostile.c_str(), 1), 0);
    for (const auto& c : cases) {
        std::ofstream(dir / "step.sh") << c.script;
        std::string cmd = "cd '" + dir.string() + "' && sh step.sh > out.txt";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << c.script;
        std::ifstream in(dir / "out.txt");
        std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(out, c.want) << c.script;
        for (auto f : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(std::filesystem::exists(dir / f)) << c.script;
    }
    ::unsetenv("MF_NEEDS_A_OUTPUTS_V");
    std::filesystem::remove_all(dir);
}

}  // namespace
