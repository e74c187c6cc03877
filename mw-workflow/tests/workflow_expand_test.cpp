// Job expansion: workflow files turned into ordered, concrete jobs.
#include "mw_workflow/workflow_expand.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "workflow_git_fixture.hpp"
#include "mw_workflow/llm_step.hpp"

namespace {

using namespace mw_compute::workflow;
using mw_compute::job::RunCondition;

std::string error_chain(const ContextError& e) {
    std::string out = e.message;
    for (const auto& c : e.causes) out += " <- " + c;
    return out;
}

// Parsed, prepared (no secrets, no inputs), expanded and ordered; the ids in order or the error.
std::string expand_text(std::string_view yaml, const ContextValues& secrets = {}) {
    auto wf = parse_workflow(yaml);
    if (!wf) return "parse: " + error_chain(wf.error());
    auto jobs = resolve_and_expand_with_secrets(*wf, secrets, std::nullopt);
    if (!jobs) return error_chain(jobs.error());
    auto ordered = order_jobs(*jobs);
    if (!ordered) return error_chain(ordered.error());
    std::string out;
    for (const auto& j : *ordered) {
        out += (out.empty() ? "" : " ") + j.id;
        if (!j.needs.empty()) out += fmt::format("<{}>", fmt::join(j.needs, ","));
    }
    return out;
}

std::vector<ExpandedJob> expand_ok(std::string_view yaml, const ContextValues& secrets = {}) {
    auto wf = parse_workflow(yaml);
    EXPECT_TRUE(wf) << error_chain(wf.error());
    auto jobs = resolve_and_expand_with_secrets(*wf, secrets, std::nullopt);
    EXPECT_TRUE(jobs) << error_chain(jobs.error());
    return jobs ? *jobs : std::vector<ExpandedJob>{};
}

TEST(WorkflowExpand, WorkflowFilesIntoOrderedJobs) {
    struct Case {
        const char* yaml;
        const char* want;
    } cases[] = {
        {"on: push\njobs:\n  c: {needs: [b, a], steps: [{run: x}]}\n  b: {needs: a, steps: [{run: x}]}\n"
         "  a: {steps: [{run: x}]}\n",
         "a b<a> c<b,a>"},
        {"on: push\njobs:\n  test: {needs: build, steps: [{run: x}]}\n"
         "  build: {strategy: {matrix: {os: [linux, mac]}}, steps: [{run: x}]}\n",
         "build-0 build-1 test<build-0,build-1>"},
        {"on: push\njobs:\n  a: {needs: b, steps: [{run: x}]}\n  b: {needs: a, steps: [{run: x}]}\n",
         "dependency cycle at job a"},
        {"on: push\njobs:\n  a: {needs: a, steps: [{run: x}]}\n", "job a depends on itself"},
        {"on: push\njobs:\n  a: {needs: ghost, steps: [{run: x}]}\n", "job a needs unknown job ghost"},
        {"on: push\njobs:\n  a: {steps: []}\n", "parse: job a has no steps"},
        {"on: push\njobs:\n  a: {permissions: inherit, steps: [{run: x}]}\n",
         "parse: job a uses permissions: inherit without a reusable call"},
        {"on: push\npermissions: {contents: true}\njobs:\n  a: {steps: [{run: x}]}\n",
         "parse: workflow has bad permissions: contents: true <- unknown permission level 'true': expected none, read, or write"},
        {"on: push\njobs:\n  a: {strategy: {matrix: {x: [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17], "
         "y: [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}}, steps: [{run: x}]}\n",
         "expand job a <- job a matrix has more than 256 combinations"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_text(c.yaml), c.want) << c.yaml;
}

TEST(WorkflowExpand, MatrixWithIncludeAndExclude) {
    auto jobs = expand_ok(
        "on: push\njobs:\n  build:\n    name: b-${{ matrix.os }}\n"
        "    strategy:\n      max-parallel: 2\n      fail-fast: false\n"
        "      matrix:\n        os: [linux, mac]\n        arch: [x64, arm]\n"
        "        include: [{os: windows, experimental: true}, {os: mac, arch: riscv}]\n"
        "        exclude: [{os: mac, arch: arm}, {}, {os: windows}]\n"
        "    steps: [{run: 'make ${{ matrix.arch }}'}]\n");
    std::vector<std::string> got;
    for (const auto& j : jobs) got.push_back(fmt::format("{}|{}|{}", j.id, j.name, j.config.steps.at(0).run));
    // Axes sorted: arch varies slowest; includes are whole combinations; excludes also apply to them.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "build-0|b-linux (arch=x64, os=linux)|make x64",
                       "build-1|b-mac (arch=x64, os=mac)|make x64",
                       "build-2|b-linux (arch=arm, os=linux)|make arm",
                       "build-3|b-mac (arch=riscv, os=mac)|make riscv",
                   }));
    for (const auto& j : jobs) {
        EXPECT_EQ(j.matrix_group, "build");
        EXPECT_EQ(j.max_parallel, 2u);
        EXPECT_FALSE(j.fail_fast);
        EXPECT_EQ(j.config.name, j.name.substr(0, j.name.find(' ')));
    }
    // One combination keeps the plain id but names its pairs; an empty matrix gives the plain job.
    auto one = expand_ok("on: push\njobs:\n  t: {strategy: {matrix: {os: [linux]}}, steps: [{run: x}]}\n");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, "t");
    EXPECT_EQ(one[0].name, "t (os=linux)");
    EXPECT_EQ(one[0].matrix_group, std::nullopt);
    auto none = expand_ok("on: push\njobs:\n  t: {strategy: {matrix: {os: []}}, steps: [{run: x}]}\n");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].name, "t");
    EXPECT_TRUE(none[0].matrix.empty());
}

TEST(WorkflowExpand, ImagesTimeoutsAndRequirements) {
    struct Case {
        const char* job;
        const char* image;
        uint64_t timeout;
    } cases[] = {
        {"runs-on: trusty-runner", "rust:1.75", 3600},
        {"runs-on: Ubuntu-Latest", "ubuntu:22.04", 3600},
        {"runs-on: [self-hosted, Node-big]", "node:20", 3600},
        {"runs-on: python-3", "python:3.12", 3600},
        {"runs-on: go-1", "golang:1.22", 3600},
        {"runs-on: x\n    docker-image: alpine:3", "alpine:3", 3600},
        {"docker-image: alpine:3\n    container: {image: 'debian:${{ matrix.v }}'}\n    strategy: {matrix: {v: [12]}}",
         "debian:12", 3600},
        {"timeout-minutes: 0", "ubuntu:22.04", 60},
        {"timeout-minutes: 5", "ubuntu:22.04", 300},
        {"timeout-minutes: 307445734561825861", "ubuntu:22.04", UINT64_MAX},
    };
    for (const auto& c : cases) {
        auto jobs = expand_ok(fmt::format("on: push\njobs:\n  j:\n    {}\n    steps: [{{run: x}}]\n", c.job));
        ASSERT_EQ(jobs.size(), 1u) << c.job;
        EXPECT_EQ(jobs[0].config.docker_image, c.image) << c.job;
        EXPECT_EQ(jobs[0].config.timeout_secs, c.timeout) << c.job;
    }
    auto plain = expand_ok("on: push\njobs:\n  j: {steps: [{run: x}]}\n").at(0).requirements;
    EXPECT_EQ(plain, (mw_compute::job::JobRequirements{4096, 10240, 2, false, false}));
    auto sized = expand_ok("on: push\njobs:\n  j: {cpu: 8, ram-mb: 100, disk_mb: 7, network: true, steps: [{run: x}]}\n")
                     .at(0)
                     .requirements;
    EXPECT_EQ(sized, (mw_compute::job::JobRequirements{100, 7, 8, false, true}));
    for (const char* gpu : {"gpu: true\n    steps: [{run: x}]", "runs-on: big-GPU\n    steps: [{run: x}]",
                            "steps: [{uses: marrowfen/llm@v1, with: {model: m, prompt: p, gpu: ' True '}}]"}) {
        auto jobs = expand_ok(fmt::format("on: push\njobs:\n  j:\n    {}\n", gpu));
        EXPECT_TRUE(jobs.at(0).requirements.gpu) << gpu;
    }
}

TEST(WorkflowExpand, SubstitutionEnvironmentAndSteps) {
    auto jobs = expand_ok(
        "on: push\n"
        "env: {W: 'w-${{ matrix.os }}', S: '${{ secrets.TOKEN }}'}\n"
        "concurrency: 'ci-${{ matrix.os }}'\n"
        "defaults: {run: {working-directory: top, shell: bash}}\n"
        "jobs:\n  j:\n"
        "    strategy: {matrix: {os: [linux]}}\n"
        "    env: {J: 'j-${{ matrix.os }}', T: '${{  secrets.TOKEN }}', W: job-wins}\n"
        "    secrets: {EXTRA: 'x-${{ matrix.os }}'}\n"
        "    environment: {name: 'prod-${{ matrix.os }}', url: 'https://${{ matrix.os }}'}\n"
        "    outputs: {v: '${{ steps.s.outputs.v }}'}\n"
        "    if: ' Always() '\n"
        "    steps:\n"
        "      - {id: s, run: \"echo 'hi' ${{ secrets.TOKEN }} ${{ secrets.NOPE }}\", env: {E: '${{ matrix.os }}'}}\n"
        "      - {name: plain, run: 'echo ${{ needs.build.outputs.ver }}', shell: sh, working-directory: 'w/${{ matrix.os }}',"
        " if: 'steps.s.outcome == ''success''', continue-on-error: true}\n"
        "      - {uses: actions/setup-node@v4}\n"
        "      - {uses: marrowfen/cache@v1, with: {key: 'deps-${{ matrix.os }}-${{ needs.build.outputs.h }}'}}\n",
        {{"TOKEN", "t0k"}});
    ASSERT_EQ(jobs.size(), 1u);
    const auto& j = jobs[0];
    // The step's own E is the step's alone: it travels under a name of its own.
    EXPECT_EQ(j.config.env, (std::map<std::string, std::string>{
                                {"J", "j-linux"},
                                {"MF_NEEDS_BUILD_OUTPUTS_H", "${{ needs.build.outputs.h }}"},
                                {"MF_NEEDS_BUILD_OUTPUTS_VER", "${{ needs.build.outputs.ver }}"},
                                {"MF_STEP_0_ENV_E", "linux"},
                                {"S", "t0k"},
                                {"T", ""},  // a secret spelt with other spacing is dropped
                                {"W", "job-wins"},
                            }));
    EXPECT_EQ(j.config.secrets, (std::map<std::string, std::string>{{"EXTRA", "x-linux"}, {"TOKEN", "t0k"}}));
    EXPECT_EQ(j.concurrency_group, "ci-linux");
    EXPECT_FALSE(j.cancel_in_progress);
    EXPECT_EQ(j.environment, "prod-linux");
    EXPECT_EQ(j.environment_url, "https://linux");
    EXPECT_EQ(j.config.outputs.at("v"), "${{ steps.s.outputs.v }}");
    EXPECT_EQ(j.condition, RunCondition::always());
    ASSERT_EQ(j.config.steps.size(), 4u);
    const auto& s = j.config.steps;
    EXPECT_EQ(s[0].name, "");
    EXPECT_EQ(s[0].run, "export E=\"${MF_STEP_0_ENV_E}\"\nbash -e -c 'echo '\\''hi'\\'' t0k '");
    EXPECT_EQ(s[0].working_directory, "top");
    EXPECT_EQ(s[0].id, "s");
    EXPECT_EQ(s[1].run, "echo ${MF_NEEDS_BUILD_OUTPUTS_VER}");
    EXPECT_EQ(s[1].working_directory, "w/linux");
    EXPECT_EQ(s[1].condition, RunCondition::of_expr("steps.s.outcome == 'success'"));
    EXPECT_TRUE(s[1].continue_on_error);
    EXPECT_EQ(s[2].name, "actions/setup-node@v4");
    EXPECT_EQ(s[2].run, "echo 'external action actions/setup-node has no marrowfen runner, skipping'");
    EXPECT_EQ(s[3].run,
              "_mf_hit=$(marrowfen cache restore --key 'deps-linux-'\"${MF_NEEDS_BUILD_OUTPUTS_H}\"'' --path '.') || exit 1\n"
              "printf '%s\\n' \"$_mf_hit\" >> \"$MF_OUTPUTS\"\necho \"$_mf_hit\"");
    EXPECT_TRUE(j.config.job_token.empty());
}

TEST(WorkflowExpand, SecretsNeverInNames) {
    // Names reach the job list, which anyone may read; scripts and the environment get the value.
    auto jobs = expand_ok(
        "on: push\n"
        "jobs:\n  j:\n"
        "    name: 'job ${{ secrets.X }} on ${{ matrix.os }}'\n"
        "    strategy: {matrix: {os: [linux]}}\n"
        "    steps:\n"
        "      - {name: 'step ${{secrets.X}}', run: 'use ${{ secrets.X }}', env: {V: '${{ secrets.X }}'}}\n",
        {{"X", "s3cr3t-value"}});
    ASSERT_EQ(jobs.size(), 1u);
    const auto& j = jobs[0];
    EXPECT_EQ(j.config.name, "job *** on linux");
    EXPECT_EQ(j.name, "job *** on linux (os=linux)");
    ASSERT_EQ(j.config.steps.size(), 1u);
    EXPECT_EQ(j.config.steps[0].name, "step ***");
    EXPECT_EQ(j.config.steps[0].run, "export V=\"${MF_STEP_0_ENV_V}\"\nuse s3cr3t-value");
    EXPECT_EQ(j.config.env.at("MF_STEP_0_ENV_V"), "s3cr3t-value");
    EXPECT_FALSE(j.config.env.contains("V"));
}

// What the steps print when /bin/sh runs them as the job script does: the job's environment
// exported, each step in a subshell of its own.
std::string run_steps(const ExpandedJob& j) {
    auto quoted = [](const std::string& v) {
        std::string out = "'";
        for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    std::string script;
    for (const auto& [k, v] : j.config.env) script += "export " + k + "=" + quoted(v) + "\n";
    for (const auto& step : j.config.steps) script += "(set -e\n" + step.run + "\n)\n";
    std::string out;
    FILE* sh = ::popen(("/bin/sh -c " + quoted(script)).c_str(), "r");
    if (!sh) return "popen failed";
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, sh)) out.append(buf, n);
    ::pclose(sh);
    return out;
}

TEST(WorkflowExpand, EachStepHasItsOwnEnvironment) {
    auto jobs = expand_ok(
        "on: push\nenv: {K: workflow, W: w}\njobs:\n  j:\n    env: {J: job}\n    steps:\n"
        "      - {run: 'echo \"1 $K $W $J\"', env: {K: first, T: '${{ secrets.T }}'}}\n"
        "      - {run: 'echo \"2 $K ${T:-none}\"', env: {K: \"it's second\"}}\n"
        "      - {run: 'echo \"3 $K ${T:-none}\"'}\n"
        "      - {run: 'echo \"4 $K\"', shell: bash, env: {K: 'in bash'}}\n",
        {{"T", "tok"}});
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(run_steps(jobs[0]), "1 first w job\n2 it's second none\n3 workflow none\n4 in bash\n");
    // The values sit in the environment, not in the scripts.
    for (const auto& step : jobs[0].config.steps) EXPECT_EQ(step.run.find("tok"), std::string::npos) << step.run;
    EXPECT_EQ(jobs[0].config.env.at("K"), "workflow");
}

TEST(WorkflowExpand, ServicesContainerAndPermissions) {
    auto jobs = expand_ok(
        "on: push\npermissions: write-all\njobs:\n  j:\n"
        "    permissions: {contents: none}\n"
        "    concurrency: {group: 'g-${{ secrets.T }}', cancel-in-progress: true}\n"
        "    services:\n"
        "      zdb: {image: 'pg:${{ secrets.T }}', env: {P: '${{ secrets.T }}'}, ports: ['5432:5432']}\n"
        "      cache: {image: redis}\n"
        "    container:\n      image: 'img:${{ secrets.T }}'\n"
        "      credentials: {username: u, password: '${{ secrets.T }}'}\n"
        "    steps: [{run: x}]\n",
        {{"T", "7"}});
    ASSERT_EQ(jobs.size(), 1u);
    const auto& j = jobs[0];
    ASSERT_EQ(j.config.services.size(), 2u);
    EXPECT_EQ(j.config.services[0].name, "cache");
    EXPECT_EQ(j.config.services[1].image, "pg:7");
    EXPECT_EQ(j.config.services[1].env.at("P"), "7");
    EXPECT_EQ(j.config.services[1].ports.at(0).container, 5432);
    EXPECT_EQ(j.config.docker_image, "img:7");
    EXPECT_EQ(j.config.container->credentials->password, "7");
    // Secrets are not substituted into the concurrency group.
    EXPECT_EQ(j.concurrency_group, "g-${{ secrets.T }}");
    EXPECT_TRUE(j.cancel_in_progress);
    using L = PermissionLevel;
    EXPECT_EQ(j.permissions, (Permissions{{PermissionScope::Workflows, L::Write}, {PermissionScope::Models, L::Write}}));
}

TEST(WorkflowExpand, ExpansionIsBounded) {
    std::string many = "on: push\njobs:\n";
    for (int i = 0; i < 5; ++i)
        many += fmt::format("  j{}: {{strategy: {{matrix: {{a: [{}]}}}}, steps: [{{run: x}}]}}\n", i,
                            fmt::join(std::vector<int>(250, 1), ","));
    EXPECT_EQ(expand_text(many), "workflow expands to more than 1024 jobs");
    std::string steps = "on: push\njobs:\n  j:\n    strategy: {matrix: {a: [";
    for (int i = 0; i < 200; ++i) steps += fmt::format("{}{}", i ? "," : "", i);
    steps += "]}}\n    steps:\n";
    for (int i = 0; i < 400; ++i) steps += "      - run: x\n";
    EXPECT_EQ(expand_text(steps), "workflow expands to more than 65536 steps");
    std::string product = "on: push\njobs:\n  j:\n    strategy: {matrix: {";
    for (char axis = 'a'; axis <= 'q'; ++axis) product += fmt::format("{}: [1, 2], ", axis);
    product += "}}\n    steps: [{run: x}]\n";
    EXPECT_EQ(expand_text(product), "expand job j <- job j matrix has more than 4096 combinations before exclusions");
}

TEST(WorkflowExpand, ActionScripts) {
    EXPECT_EQ(action_step_script("actions/checkout@v4", {}), "echo 'repo already present, skipping checkout'");
    EXPECT_EQ(action_step_script("marrowfen/cache-save@x", {{"key", "k"}}), "marrowfen cache save --key 'k' --path '.'");
    EXPECT_EQ(action_step_script("some/thing", {}), "echo 'external action some/thing has no marrowfen runner, skipping'");
    struct Case {
        std::map<std::string, std::string> with;
        std::string want;
    } llm[] = {
        {{{"model", " m1 "}, {"prompt", "it's"}},
         "_mf_completion=$(marrowfen llm run --model 'm1' --prompt 'it'\\''s' --max-tokens 256 --temperature 0.7 "
         "--timeout 300) || exit 1\nprintf 'completion<<MF_EOF\\n%s\\nMF_EOF\\n' \"$_mf_completion\" >> \"$MF_OUTPUTS\""},
        {{{"model", "m"}, {"prompt", "p"}, {"max-tokens", " +12 "}, {"temperature", "0.25"}, {"timeout-secs", "9"},
          {"system", " be 'brief' "}},
         "_mf_completion=$(marrowfen llm run --model 'm' --prompt 'p' --max-tokens 12 --temperature 0.25 --timeout 9 "
         "--system 'be '\\''brief'\\''') || exit 1\nprintf 'completion<<MF_EOF\\n%s\\nMF_EOF\\n' \"$_mf_completion\" >> "
         "\"$MF_OUTPUTS\""},
        {{{"model", "  "}, {"prompt", "p"}}, "echo 'marrowfen/llm: llm step needs a model' >&2; exit 1"},
        {{{"model", std::string(257, 'm')}, {"prompt", "p"}}, "echo 'marrowfen/llm: llm model name is too long' >&2; exit 1"},
        {{{"model", "m"}}, "echo 'marrowfen/llm: llm step needs a prompt' >&2; exit 1"},
        {{{"model", "m"}, {"prompt", std::string(32769, 'p')}}, "echo 'marrowfen/llm: llm prompt exceeds 32KiB' >&2; exit 1"},
        {{{"model", "m"}, {"prompt", "p"}, {"max-tokens", "0"}},
         "echo 'marrowfen/llm: max-tokens must be 1..=8192' >&2; exit 1"},
        {{{"model", "m"}, {"prompt", "p"}, {"max-tokens", "-5"}}, "echo 'marrowfen/llm: bad max-tokens' >&2; exit 1"},
        {{{"model", "m"}, {"prompt", "p"}, {"max-tokens", " "}}, "echo 'marrowfen/llm: bad max-tokens' >&2; exit 1"},
        {{{"model", "m"}, {"prompt", "p"}, {"temperature", "2.5"}},
         "echo 'marrowfen/llm: temperature must be 0..=2' >&2; exit 1"},
        {{{"model", "m"}, {"prompt", "p"}, {"temperature", "NaN"}},
         "echo 'marrowfen/llm: temperature must be 0..=2' >&2; exit 1"},
        {{{"model", "m"}, {"prompt", "p"}, {"temperature", "warm"}}, "echo 'marrowfen/llm: bad temperature' >&2; exit 1"},
        {{{"model", "m"}, {"prompt", "p"}, {"timeout-secs", "3601"}},
         "echo 'marrowfen/llm: timeout-secs must be 1..=3600' >&2; exit 1"},
    };
    for (const auto& c : llm) EXPECT_EQ(action_step_script("marrowfen/llm@v1", c.with), c.want);
    EXPECT_EQ(mw_compute::llm::format_temperature(1.0f), "1");
    EXPECT_EQ(mw_compute::llm::format_temperature(2.0f), "2");
    EXPECT_EQ(mw_compute::llm::format_temperature(0.1f), "0.1");
}

TEST(WorkflowExpand, NeedsOfInlinedCallsAndDuplicateIds) {
    // A need on a call key that was inlined as call/a and call/b becomes both.
    Workflow wf;
    WorkflowJob a, b, d;
    a.steps.push_back({.run = "a"});
    b.steps.push_back({.run = "b"});
    d.steps.push_back({.run = "d"});
    d.needs = Needs::single("call");
    wf.jobs = {{"call/b", b}, {"call/a", a}, {"deploy", d}};
    auto jobs = expand_workflow(wf);
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 3u);
    EXPECT_EQ(jobs->at(2).needs, (std::vector<std::string>{"call/a", "call/b"}));

    // The later of two jobs with one id is the one kept.
    std::vector<ExpandedJob> dup(2);
    dup[0].id = dup[1].id = "x";
    dup[1].name = "later";
    auto ordered = order_jobs(dup);
    ASSERT_TRUE(ordered);
    ASSERT_EQ(ordered->size(), 1u);
    EXPECT_EQ(ordered->at(0).name, "later");

    // A long chain of needs is ordered without deep recursion.
    std::vector<ExpandedJob> chain(20000);
    for (size_t i = 0; i < chain.size(); ++i) {
        chain[i].id = fmt::format("{:06}", i);
        if (i) chain[i].needs = {fmt::format("{:06}", i - 1)};
    }
    std::reverse(chain.begin(), chain.end());
    auto long_order = order_jobs(chain);
    ASSERT_TRUE(long_order);
    EXPECT_EQ(long_order->front().id, "000000");
    EXPECT_EQ(long_order->back().id, "019999");
}

}  // namespace
