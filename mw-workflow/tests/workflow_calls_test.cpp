// Reusable workflow calls and composite actions read from a real git working tree.
#include "mw_workflow/workflow_calls.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "workflow_git_fixture.hpp"

namespace {

using namespace mw_compute::workflow;
using mw_test::GitRepo;
using mw_test::ScratchDir;

using Files = std::vector<std::pair<std::string, std::string>>;

// Keeps two cases apart in the expected text: "-" when no set was assigned to the job, and "{}"
// when the assigned set is empty. Scopes print in the order of the map, joined by commas.
std::string perms_text(const std::optional<Permissions>& p) {
    if (!p) return "-";
    std::string out;
    for (const auto& [scope, level] : *p) out += fmt::format("{}{}={}", out.empty() ? "" : ",", to_string(scope), to_string(level));
    return out.empty() ? "{}" : out;
}

// One line per job: id, needs, if, secrets, granted permissions, call id, step names and runs.
std::string describe(const Workflow& wf) {
    std::string out;
    // Jobs print in the order of their ids, not the order of the YAML, and the expected texts
    // depend on it: deploy/build comes before lint although lint is written first.
    for (const auto& [id, job] : wf.jobs) {
        out += id;
        // Needs, conditions, secrets, matrix and environment print only when set, so a field that
        // turns up unexpectedly changes the line and fails the comparison. The permissions print
        // for each job.
        if (!job.needs.list().empty()) out += fmt::format(" needs={}", fmt::join(job.needs.list(), ","));
        if (job.if_expr) out += " if=" + *job.if_expr;
        for (const auto& [k, v] : job.secrets) out += fmt::format(" s:{}={}", k, v);
        out += " perms=" + perms_text(job.granted_permissions);
        if (job.called_from) out += " from=" + *job.called_from;
        for (const auto& axis : job.strategy.matrix) out += fmt::format(" m:{}={}", axis.first, fmt::join(axis.second, "|"));
        for (const auto& [k, v] : job.env) out += fmt::format(" e:{}={}", k, v);
        for (const auto& step : job.steps) {
            // A step without a name starts with its colon, as in [:make]. An @ marks a uses value
            // that is still there after preparation, which means that the step was not expanded.
            out += " [" + step.name;
            if (step.run) out += ":" + *step.run;
            if (step.uses) out += "@" + *step.uses;
            if (step.if_expr) out += " if " + *step.if_expr;
            for (const auto& [k, v] : step.env) out += fmt::format(" {}={}", k, v);
            out += "]";
        }
        out += "\n";
    }
    return out;
}

// One of the two texts is empty: a successful run fills jobs and a failed one fills error. Tests
// compare error with "" first, so that a failure shows its message and not an empty job list.
struct Outcome {
    std::string jobs;   // describe() of the result
    std::string error;  // outermost message, then causes joined with " <- "
};

// Runs one complete preparation: writes the files into a new repository, commits them, parses
// ci.yml and prepares it. The result is turned into text before the repository goes out of scope.
// Leaving dispatch without a value means that the run was not started by a dispatch, which differs
// from a dispatch with no inputs.
Outcome prepare(const Files& files, const ContextValues& secrets = {},
                const std::optional<ContextValues>& dispatch = std::nullopt) {
    ScratchDir scratch;
    GitRepo repo(scratch.path() / "repo");
    for (const auto& [path, text] : files) repo.write(path, text);
    repo.commit();
    auto wf = parse_workflow_file(repo.dir() / "marrowfen/workflows/ci.yml");
    // The prefix separates a file that does not parse from one refused during preparation. A table
    // row whose YAML is broken therefore cannot match its expected message by accident.
    if (!wf) return {"", "parse: " + wf.error().message};
    // Each run gets a fresh scope, so nothing recorded for one workflow carries over to the next.
    CallScope scope;
    auto got = prepare_workflow(*wf, secrets, dispatch, scope);
    if (!got) {
        std::string e = got.error().message;
        // Causes follow from the outside in, for example "job c calls ./gone.yml <- read
        // marrowfen/workflows/gone.yml <- No such file or directory".
        for (const auto& c : got.error().causes) e += " <- " + c;
        return {"", e};
    }
    return {describe(*got), ""};
}

// The smallest trigger that lets a workflow be called. It ends with a newline so that further
// top-level keys can follow, and is wrapped in std::string where a literal comes next, because two
// character pointers cannot be added.
constexpr const char* kCall = "on: {workflow_call: {}}\n";

// A calling job is replaced by the jobs of the called workflow, under ids made of the call id, a
// slash and the job id. What the caller waited for, and what waited for the caller, has to be
// moved onto those jobs.
TEST(WorkflowCalls, NeedsAcrossCallsAndConditions) {
    auto got = prepare({
        {"marrowfen/workflows/ci.yml",
         "on: push\njobs:\n"
         "  lint: {steps: [{run: lint}]}\n"
         "  deploy: {uses: ./deploy.yml, needs: lint, if: github.ok}\n"
         "  notify: {needs: [deploy], steps: [{run: notify}]}\n"},
        {"marrowfen/workflows/deploy.yml",
         std::string(kCall) +
             "jobs:\n"
             "  build: {steps: [{run: make}]}\n"
             "  test: {needs: build, if: always(), steps: [{run: check}]}\n"},
    });
    ASSERT_EQ(got.error, "");
    // No job named deploy is left. Its need and condition went to deploy/build, which had neither,
    // while deploy/test keeps its own condition and its need under the new id. The job notify now
    // waits for both produced jobs. Permissions are empty because no top-level key grants any.
    EXPECT_EQ(got.jobs,
              "deploy/build needs=lint if=github.ok perms={} from=deploy [:make]\n"
              "deploy/test needs=deploy/build if=always() perms={} from=deploy [:check]\n"
              "lint perms={} [:lint]\n"
              "notify needs=deploy/build,deploy/test perms={} [:notify]\n");
}

TEST(WorkflowCalls, InputsAndSecretsAcrossLevels) {
    // The input target is required but has a default, so the caller may leave it out. The input
    // extra has neither and becomes an empty string. The job name also uses an input, but
    // describe() does not print names, so here it only has to be accepted.
    const std::string callee = std::string("on:\n  workflow_call:\n") +
                               "    inputs: {target: {required: true, default: prod}, extra: {}}\n"
                               "    secrets: {DEPLOY_KEY: {required: true}}\n"
                               "jobs:\n"
                               "  go:\n"
                               "    name: go-${{ inputs.target }}\n"
                               "    steps: [{run: 'deploy ${{ inputs.target }}${{ inputs.extra }}', env: {K: '${{ inputs.target }}'}}]\n"
                               "  again: {uses: ./third.yml, secrets: inherit}\n";
    // Declares no secrets of its own, so the secrets seen on its job show what inherit passes
    // down.
    const std::string third = std::string(kCall) + "jobs:\n  t: {steps: [{run: t}]}\n";
    auto got = prepare(
        {
            {"marrowfen/workflows/ci.yml",
             "on: push\njobs:\n"
             "  call: {uses: ./callee.yml, secrets: {DEPLOY_KEY: '${{ secrets.REPO_KEY }}', OTHER: x}}\n"},
            {"marrowfen/workflows/callee.yml", callee},
            {"marrowfen/workflows/third.yml", third},
        },
        {{"REPO_KEY", "k1"}, {"UNPASSED", "u"}});
    ASSERT_EQ(got.error, "");
    // The default of a required input is used; the third level sees only what the second received.
    EXPECT_EQ(got.jobs,
              "call/again/t s:DEPLOY_KEY=k1 s:OTHER=x perms={} from=call/again [:t]\n"
              "call/go s:DEPLOY_KEY=k1 s:OTHER=x perms={} from=call e:MF_INPUT_EXTRA= e:MF_INPUT_TARGET=prod "
              "[:deploy ${MF_INPUT_TARGET}${MF_INPUT_EXTRA} K=prod]\n");
}

// Paths are resolved from the directory of the calling file. From marrowfen/workflows,
// ../../lib/leaf.yml is lib/leaf.yml within the repository and is accepted, while a longer climb
// is refused. In the collision row, call a on a workflow with job j produces a/j, an id that the
// caller has already used.
TEST(WorkflowCalls, RefusalTable) {
    // A callable workflow without inputs or secrets, for rows in which the refusal must come from
    // the caller.
    const std::string leaf = std::string(kCall) + "jobs:\n  j: {steps: [{run: x}]}\n";
    // Needs both an input and a secret. A row about one of them has to supply the other, or the
    // wrong refusal could be reported.
    const std::string with_input =
        "on: {workflow_call: {inputs: {need: {required: true}}, secrets: {S: {required: true}}}}\n"
        "jobs:\n  j: {steps: [{run: x}]}\n";
    // The error is the start of the expected message. An empty one means that the workflow must be
    // accepted.
    struct Case {
        const char* name;
        Files files;
        std::string error;
    } cases[] = {
        {"self", {{"marrowfen/workflows/ci.yml", std::string(kCall) + "jobs:\n  again: {uses: ./ci.yml}\n"}},
         "job again calls ./ci.yml recursively"},
        {"no trigger", {{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ./leaf.yml}\n"},
                        {"marrowfen/workflows/leaf.yml", "on: push\njobs:\n  j: {steps: [{run: x}]}\n"}},
         "job c calls ./leaf.yml, which has no workflow_call trigger"},
        {"missing file", {{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ./gone.yml}\n"}},
         "job c calls ./gone.yml <- read marrowfen/workflows/gone.yml <- No such file or directory"},
        {"absolute outside", {{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: /etc/hostname}\n"}},
         "job c calls /etc/hostname outside its repository"},
        {"climbing outside",
         {{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ../../../../../../../../etc/x.yml}\n"}},
         "job c calls ../../../../../../../../etc/x.yml outside its repository"},
        {"climbing inside", {{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ../../lib/leaf.yml}\n"},
                             {"lib/leaf.yml", leaf}},
         ""},
        {"undeclared input", {{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ./leaf.yml, with: {x: 1}}\n"},
                              {"marrowfen/workflows/leaf.yml", leaf}},
         "job c passes undeclared input x to ./leaf.yml"},
        {"missing input", {{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ./in.yml, secrets: {S: s}}\n"},
                           {"marrowfen/workflows/in.yml", with_input}},
         "job c calls ./in.yml without required input need"},
        {"inputs outside a call",
         {{"marrowfen/workflows/ci.yml",
           "on: push\njobs:\n  c: {uses: ./in.yml, with: {need: '${{ inputs.x }}'}, secrets: {S: s}}\n"},
          {"marrowfen/workflows/in.yml", with_input}},
         "job c input need references inputs outside a reusable workflow"},
        // The repository holds S, but the calling job neither maps nor inherits it.
        {"unpassed secret", {{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ./in.yml, with: {need: 1}}\n"},
                             {"marrowfen/workflows/in.yml", with_input}},
         "job c calls ./in.yml without required secret S"},
        {"bad output", {{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ./o.yml}\n"},
                        {"marrowfen/workflows/o.yml",
                         "on: {workflow_call: {outputs: {v: '${{ jobs.nope.outputs.v }}'}}}\n"
                         "jobs:\n  j: {steps: [{run: x}]}\n"}},
         "job c calls ./o.yml whose output v references unknown job nope"},
        {"collision", {{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  a: {uses: ./leaf.yml}\n  a/j: {steps: [{run: y}]}\n"},
                       {"marrowfen/workflows/leaf.yml", leaf}},
         "reusable call a collides on job id a/j"},
        {"unknown reference", {{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ./r.yml}\n"},
                               {"marrowfen/workflows/r.yml",
                                std::string(kCall) + "jobs:\n  j: {steps: [{run: 'echo ${{ secrets.NONE }}'}]}\n"}},
         "job c/j references unknown secret NONE"},
    };
    for (const auto& c : cases) {
        // The repository holds the secret S in each row, so the row about an unpassed secret shows
        // that holding it is not enough for a call to receive it.
        auto got = prepare(c.files, {{"S", "repo"}});
        if (c.error.empty()) {
            EXPECT_EQ(got.error, "") << c.name;
        } else {
            // Cuts the actual text to the expected length, so a row may leave out trailing causes.
            // A shorter actual message still compares unequal.
            EXPECT_EQ(got.error.substr(0, c.error.size()), c.error) << c.name;
        }
    }
}

// The link's own path lies inside the repository and its target outside, so the check has to
// follow links before it compares locations. A test of the written path alone would accept this
// call.
TEST(WorkflowCalls, SymlinkOutOfTheRepositoryIsRefused) {
    ScratchDir scratch;
    // The target is a valid callable workflow, which leaves its location as the reason for the
    // refusal.
    mw_test::write_text(scratch.path() / "outside.yml", std::string(kCall) + "jobs:\n  j: {steps: [{run: x}]}\n");
    GitRepo repo(scratch.path() / "repo");
    repo.write("marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ./link.yml}\n");
    // Files holds only paths and text, so prepare() cannot create a link; this test therefore
    // repeats its steps by hand.
    std::filesystem::create_symlink(scratch.path() / "outside.yml", repo.dir() / "marrowfen/workflows/link.yml");
    repo.commit();
    auto wf = parse_workflow_file(repo.dir() / "marrowfen/workflows/ci.yml");
    ASSERT_TRUE(wf);
    CallScope scope;
    auto got = prepare_workflow(*wf, {}, std::nullopt, scope);
    ASSERT_FALSE(got);
    // The message shows the path as written in the workflow, not the place it leads to.
    EXPECT_EQ(got.error().message, "job c calls ./link.yml outside its repository");
}

// Builds a chain in which ci.yml calls w1, w1 calls w2 and so on, with a plain job in the last
// file. The number of files in the chain equals the number of nested calls, and the limit is
// tested on both sides: 8 is accepted and 9 refused.
TEST(WorkflowCalls, NestingDepthIsBounded) {
    for (int depth : {8, 9}) {
        Files files{{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ./w1.yml}\n"}};
        for (int i = 1; i <= depth; ++i) {
            // Doubled braces are needed where fmt reads the text, as it turns them into single
            // ones. The other branch is not formatted and has them single.
            std::string body = i < depth ? fmt::format("jobs:\n  c: {{uses: ./w{}.yml}}\n", i + 1)
                                         : std::string("jobs:\n  leaf: {steps: [{run: x}]}\n");
            files.emplace_back(fmt::format("marrowfen/workflows/w{}.yml", i), kCall + body);
        }
        auto got = prepare(files);
        if (depth == 8) {
            EXPECT_EQ(got.error, "");
            // Each call adds "c/" to the id: eight of them make 16 characters, and "leaf" brings
            // it to the 20 compared here.
            EXPECT_EQ(got.jobs.substr(0, 20), "c/c/c/c/c/c/c/c/leaf");
        } else {
            EXPECT_EQ(got.error, "reusable workflow calls nest too deep (over 8)");
        }
    }
}

// All 300 calls name the same file, so the limit counts reads and not distinct files. This bounds
// the work of a wide workflow that the nesting limit would let through.
TEST(WorkflowCalls, FanOutReadsABoundedNumberOfFiles) {
    std::string top = "on: push\njobs:\n";
    for (int i = 0; i < 300; ++i) top += fmt::format("  c{}: {{uses: ./leaf.yml}}\n", i);
    auto got = prepare({{"marrowfen/workflows/ci.yml", top},
                        {"marrowfen/workflows/leaf.yml", std::string(kCall) + "jobs:\n  j: {steps: [{run: x}]}\n"}});
    EXPECT_EQ(got.error, "workflow reads more than 256 reusable workflow and action files");
}

// Permissions go down in two steps. The caller's set is first narrowed by the calling job, and the
// result is the cap for whatever the called workflow declares. In the first row contents=write is
// narrowed to read, so write-all in the callee yields contents=read.
TEST(WorkflowCalls, PermissionsCombinedAcrossCalls) {
    struct Case {
        const char* top;         // top-level permissions of the triggering workflow, or ""
        const char* caller;      // permissions of the calling job
        const char* callee_top;  // top-level permissions of the called workflow
        const char* callee_job;  // permissions of the called job
        const char* want;        // granted set of the produced job
    } cases[] = {
        {"{contents: write}", "{contents: read}", "write-all", "", "contents=read"},
        {"write-all", "", "write-all", "", "contents=write,workflows=write,models=write"},
        {"write-all", "inherit", "read-all", "{models: write}", "contents=read,workflows=read,models=write"},
        {"read-all", "", "write-all", "{models: write}", "contents=read,workflows=read,models=read"},
        {"write-all", "{}", "{contents: write}", "{contents: none}", "{}"},
        {"", "", "write-all", "", "{}"},  // nothing granted at the top, nothing below
        {"{models: write}", "{models: read, contents: write}", "write-all", "", "models=read"},
    };
    for (const auto& c : cases) {
        // The two helpers write the same key for different places: a line of its own at the top
        // level, and a fragment with a leading comma inside a job's braces. Empty text writes no
        // key at all, which is a different case from "{}".
        auto perm = [](const char* d) { return std::string_view(d).empty() ? std::string() : fmt::format("permissions: {}\n", d); };
        auto job_perm = [](const char* d) { return std::string_view(d).empty() ? std::string() : fmt::format(", permissions: {}", d); };
        auto got = prepare({
            {"marrowfen/workflows/ci.yml",
             fmt::format("on: push\n{}jobs:\n  c: {{uses: ./callee.yml{}}}\n", perm(c.top), job_perm(c.caller))},
            {"marrowfen/workflows/callee.yml",
             fmt::format("{}{}jobs:\n  j: {{steps: [{{run: x}}]{}}}\n", kCall, perm(c.callee_top), job_perm(c.callee_job))},
        });
        // Fatal, because after a refusal there is no job text to compare.
        ASSERT_EQ(got.error, "") << c.top << " / " << c.caller;
        EXPECT_EQ(got.jobs, fmt::format("c/j perms={} from=c [:x]\n", c.want)) << c.top << " / " << c.caller;
    }
    // Two levels: the cap of the first call bounds the second.
    auto got = prepare({
        {"marrowfen/workflows/ci.yml", "on: push\npermissions: write-all\njobs:\n  c: {uses: ./a.yml, permissions: {contents: write, models: read}}\n"},
        {"marrowfen/workflows/a.yml", std::string(kCall) + "permissions: write-all\njobs:\n  d: {uses: ./b.yml, permissions: inherit}\n"},
        {"marrowfen/workflows/b.yml", std::string(kCall) + "permissions: write-all\njobs:\n  j: {steps: [{run: x}]}\n"},
    });
    ASSERT_EQ(got.error, "");
    // The first call narrows write-all to contents=write and models=read, and inherit passes that
    // on unchanged. Both called workflows ask for write-all, yet workflows stays absent and models
    // stays at read.
    EXPECT_EQ(got.jobs, "c/d/j perms=contents=write,models=read from=c/d [:x]\n");
}

// A step that uses a path starting with ./ is replaced by the steps of that action, and nested
// actions are expanded in the same way. The path ./nested.yml is resolved from the directory of
// the action that names it, not from that of ci.yml.
TEST(WorkflowCalls, CompositeActions) {
    auto got = prepare({
        {"marrowfen/workflows/ci.yml",
         "on: push\njobs:\n  j:\n    steps:\n"
         "      - {run: first}\n"
         "      - {uses: ./actions/build.yml, with: {target: arm}, if: success(), env: {A: outer, B: outer}}\n"
         "      - {uses: actions/build.yml}\n"},
        {"marrowfen/workflows/actions/build.yml",
         "inputs: {target: {required: true}, mode: {default: fast}}\n"
         "runs:\n  using: composite\n  steps:\n"
         "    - {name: 'b-${{ inputs.target }}', run: 'make ${{ inputs.mode }}', env: {A: inner}}\n"
         "    - {uses: ./nested.yml, if: failure()}\n"},
        {"marrowfen/workflows/actions/nested.yml", "runs: {using: composite, steps: [{run: nested}]}\n"},
    });
    ASSERT_EQ(got.error, "");
    // An inner step keeps its own condition and env entries and takes the outer ones where it has
    // none: the first has A=inner and B=outer, and the nested one has failure() and A=outer. The
    // input in the name is replaced by its value, while the one in the script becomes a variable.
    // The last step has no leading ./ and stays a uses step.
    EXPECT_EQ(got.jobs,
              "j perms={} [:first] [b-arm:make ${MF_INPUT_MODE} if success() A=inner B=outer MF_INPUT_MODE=fast] "
              "[:nested if failure() A=outer B=outer] "
              "[@actions/build.yml]\n");

    // The step goes into the single job of ci.yml, and extra holds the action files it needs. The
    // first row has no a.yml at all, so the conflict between uses and run must be reported before
    // the file is read.
    struct Case {
        const char* step;
        Files extra;
        std::string error;
    } cases[] = {
        {"{uses: ./a.yml, run: x}", {}, "step uses ./a.yml and also sets run; pick one"},
        {"{uses: ./a.yml}", {{"marrowfen/workflows/a.yml", "runs: {using: node20}\n"}},
         "composite action ./a.yml has unsupported runs.using \"node20\""},
        {"{uses: ./a.yml}", {{"marrowfen/workflows/a.yml", "runs: {steps: [{run: x}]}\n"}},
         "composite action ./a.yml has unsupported runs.using \"\""},
        {"{uses: ./a.yml}", {{"marrowfen/workflows/a.yml", "runs: {using: composite, steps: []}\n"}},
         "composite action ./a.yml has no steps"},
        {"{uses: ./a.yml}", {{"marrowfen/workflows/a.yml", "name: x\n"}}, "composite action ./a.yml needs a runs block"},
        {"{uses: ./a.yml}", {{"marrowfen/workflows/a.yml", "runs: {using: composite, steps: [{uses: ./a.yml}]}\n"}},
         "step uses ./a.yml recursively"},
        {"{uses: ./a.yml, with: {x: 1}}", {{"marrowfen/workflows/a.yml", "runs: {using: composite, steps: [{run: y}]}\n"}},
         "step uses ./a.yml with undeclared input x"},
        {"{uses: ./a.yml}",
         {{"marrowfen/workflows/a.yml", "inputs: {x: {required: true}}\nruns: {using: composite, steps: [{run: y}]}\n"}},
         "step uses ./a.yml without required input x"},
        {"{uses: /etc/passwd.yml}", {}, "step uses /etc/passwd.yml outside its repository"},
        {"{uses: ./missing.yml}", {}, "step uses ./missing.yml <- No such file or directory"},
    };
    for (const auto& c : cases) {
        // The step text is passed as an argument, so fmt does not interpret its braces and they
        // need no doubling.
        Files files{{"marrowfen/workflows/ci.yml", fmt::format("on: push\njobs:\n  j:\n    steps: [{}]\n", c.step)}};
        files.insert(files.end(), c.extra.begin(), c.extra.end());
        auto r = prepare(files);
        // Compares the start of the message, as the table of refused calls does, so that further
        // causes may follow.
        EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << c.step;
    }

    // Nine distinct nested actions: the ninth level is too deep.
    Files files{{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  j: {steps: [{uses: ./a1.yml}]}\n"}};
    // Each action uses the next one under a different name. A repeated name would be refused as
    // recursion before the depth limit could be reached.
    for (int i = 1; i <= 9; ++i)
        files.emplace_back(fmt::format("marrowfen/workflows/a{}.yml", i),
                           fmt::format("runs: {{using: composite, steps: [{{uses: ./a{}.yml}}]}}\n", i + 1));
    // Ends the chain with a valid action, so that a missing file cannot be what stops it.
    files.emplace_back("marrowfen/workflows/a10.yml", "runs: {using: composite, steps: [{run: x}]}\n");
    EXPECT_EQ(prepare(files).error, "composite actions nest too deep (over 8)");
}

TEST(WorkflowCalls, EachUseOfAnActionKeepsItsOwnInputValues) {
    // The steps of a job share one environment: an action used twice with other values, a
    // dispatch input and a call input of the same name each get a variable of their own.
    const std::string action =
        "inputs: {target: {required: true}}\nruns:\n  using: composite\n  steps:\n"
        "    - {run: 'make ${{ inputs.target }}'}\n"
        "    - {run: 'test ${{ inputs.target }}'}\n";
    // The empty ContextValues at the end is a dispatch without given values, so the default "top"
    // applies. All three uses of the name target then meet in one job.
    auto used = prepare({{"marrowfen/workflows/ci.yml",
                          "on: {workflow_dispatch: {inputs: {target: {default: top}}}}\njobs:\n  j:\n    steps:\n"
                          "      - {run: 'echo ${{ inputs.target }}'}\n"
                          "      - {uses: ./actions/build.yml, with: {target: arm}}\n"
                          "      - {uses: ./actions/build.yml, with: {target: x86}}\n"},
                         {"marrowfen/workflows/actions/build.yml", action}},
                        {}, ContextValues{});
    ASSERT_EQ(used.error, "");
    // The dispatch value is in the job's environment under the plain name, and each use of the
    // action gets a numbered variable in its own steps. Both steps of one use share a variable:
    // arm is in MF_INPUT_TARGET_2 and x86 in MF_INPUT_TARGET_3. With one shared name, a later
    // value could replace an earlier one.
    EXPECT_EQ(used.jobs,
              "j perms={} e:MF_INPUT_TARGET=top [:echo ${MF_INPUT_TARGET}] "
              "[:make ${MF_INPUT_TARGET_2} MF_INPUT_TARGET_2=arm] [:test ${MF_INPUT_TARGET_2} MF_INPUT_TARGET_2=arm] "
              "[:make ${MF_INPUT_TARGET_3} MF_INPUT_TARGET_3=x86] [:test ${MF_INPUT_TARGET_3} MF_INPUT_TARGET_3=x86]\n");

    auto called = prepare({{"marrowfen/workflows/ci.yml", "on: push\njobs:\n  c: {uses: ./callee.yml, with: {target: outer}}\n"},
                           {"marrowfen/workflows/callee.yml",
                            "on: {workflow_call: {inputs: {target: {}}}}\njobs:\n  j:\n    steps:\n"
                            "      - {run: 'echo ${{ inputs.target }}'}\n"
                            "      - {uses: ./actions/build.yml, with: {target: inner}}\n"},
                           {"marrowfen/workflows/actions/build.yml", action}});
    ASSERT_EQ(called.error, "");
    // Here the action has the plain name and the call's input has the suffix, the reverse of the
    // case above. The number only keeps names apart and says nothing about nesting, so code must
    // not derive an origin from it.
    EXPECT_EQ(called.jobs,
              "c/j perms={} from=c e:MF_INPUT_TARGET_2=outer [:echo ${MF_INPUT_TARGET_2}] "
              "[:make ${MF_INPUT_TARGET} MF_INPUT_TARGET=inner] [:test ${MF_INPUT_TARGET} MF_INPUT_TARGET=inner]\n");
}

TEST(WorkflowCalls, DispatchInputs) {
    // Covers the three kinds of input: env must be given, level falls back to 3, and note becomes
    // empty. Inputs also stand in the concurrency group, job name and environment; describe()
    // prints none of these, so the test shows only that they are accepted.
    const std::string wf =
        "on:\n  workflow_dispatch:\n    inputs: {env: {required: true}, level: {default: '3'}, note: {}}\n"
        "concurrency: 'ci-${{ inputs.env }}'\n"
        "jobs:\n"
        "  j:\n    name: 'deploy ${{ inputs.env }}'\n"
        "    environment: {name: '${{ inputs.env }}', url: 'https://${{ inputs.env }}.example'}\n"
        "    steps: [{run: 'go ${{ inputs.env }} ${{ inputs.level }}[${{ inputs.note }}]'}]\n";
    auto ok = prepare({{"marrowfen/workflows/ci.yml", wf}}, {}, ContextValues{{"env", "prod"}});
    EXPECT_EQ(ok.error, "");
    // The brackets around the note variable belong to the script text; the last closing bracket is
    // the one that describe() adds.
    EXPECT_EQ(ok.jobs,
              "j perms={} e:MF_INPUT_ENV=prod e:MF_INPUT_LEVEL=3 e:MF_INPUT_NOTE= "
              "[:go ${MF_INPUT_ENV} ${MF_INPUT_LEVEL}[${MF_INPUT_NOTE}]]\n");

    // A value that is shell, or names a secret, stays data: the script text only names the variable.
    auto hostile = prepare({{"marrowfen/workflows/ci.yml", wf}}, {{"S", "hidden"}},
                           ContextValues{{"env", "x\"; echo $(id) '${{ secrets.S }}"}});
    EXPECT_EQ(hostile.error, "");
    // The script is identical to the one for "prod", and only the variable's value differs. The
    // secret expression inside the value is left as text, because values are not searched again
    // for expressions. The s:S=hidden entry is the job's own secret map and not a result of the
    // input.
    EXPECT_EQ(hostile.jobs,
              "j s:S=hidden perms={} e:MF_INPUT_ENV=x\"; echo $(id) '${{ secrets.S }} e:MF_INPUT_LEVEL=3 e:MF_INPUT_NOTE= "
              "[:go ${MF_INPUT_ENV} ${MF_INPUT_LEVEL}[${MF_INPUT_NOTE}]]\n");

    // The given values are passed as a dispatch in each row, even when there are none. The first
    // row is thus a dispatch that lacks env, and the push workflow is refused because it was given
    // values without declaring the trigger.
    struct Case {
        std::string workflow;
        ContextValues given;
        std::string error;
    } cases[] = {
        {wf, {}, "workflow dispatch lacks required input env"},
        {wf, {{"env", "a"}, {"bogus", "b"}}, "workflow dispatch passes undeclared input bogus"},
        {"on: push\njobs:\n  j: {steps: [{run: x}]}\n", {{"a", "b"}},
         "workflow dispatch passes inputs to a workflow without a workflow_dispatch trigger"},
        {"on: {workflow_dispatch: {}}\njobs:\n  j: {steps: [{run: '${{ inputs.zz }}'}]}\n", {},
         "job j references undeclared input zz"},
    };
    // Compares the whole error text, so these refusals must come without causes.
    for (const auto& c : cases) EXPECT_EQ(prepare({{"marrowfen/workflows/ci.yml", c.workflow}}, {}, c.given).error, c.error);

    // Dispatch inputs fill a reusable call's inputs.
    auto called = prepare({{"marrowfen/workflows/ci.yml",
                            "on: {workflow_dispatch: {inputs: {v: {}}}}\njobs:\n  c: {uses: ./r.yml, with: {t: 'x-${{ inputs.v }}'}}\n"},
                           {"marrowfen/workflows/r.yml",
                            "on: {workflow_call: {inputs: {t: {}}}}\njobs:\n  j: {steps: [{run: 'echo ${{ inputs.t }}'}]}\n"}},
                          {}, ContextValues{{"v", "9"}});
    EXPECT_EQ(called.error, "");
    // The caller's expression is resolved first, so the called workflow receives the finished text
    // x-9 as its input t. The dispatch input v gets no variable in the produced job, since no
    // script there refers to it.
    EXPECT_EQ(called.jobs, "c/j perms={} from=c e:MF_INPUT_T=x-9 [:echo ${MF_INPUT_T}]\n");
}

}  // namespace
