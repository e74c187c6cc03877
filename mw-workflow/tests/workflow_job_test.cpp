#include "mw_workflow/workflow_job.hpp"

#include <gtest/gtest.h>

using namespace mw_compute::workflow;

namespace {

std::string job_error_text(const ContextError& e) {
    std::string out = e.message;
    for (const auto& c : e.causes) out += " <- " + c;
    return out;
}

YamlValue job_yaml(std::string_view text) {
    auto v = parse_yaml(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : YamlValue{};
}

std::expected<WorkflowJob, ContextError> parsed_job(std::string_view body) { return parse_job("build", job_yaml(body)); }

WorkflowJob good_job(std::string_view body) {
    auto j = parsed_job(body);
    EXPECT_TRUE(j.has_value()) << body << "\n" << (j ? "" : job_error_text(j.error()));
    return j ? *j : WorkflowJob{};
}

constexpr std::string_view kStep = "steps: [{run: make}]\n";

}  // namespace

TEST(WorkflowJob, Refusals) {
    const std::string s(kStep);
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"[a]", "job build must be a mapping"},
        {"uses: ' '\n", "job build has a bad uses target <- uses target must not be empty"},
        {"uses: x/a.yml@main@{1}\n",
         "job build has a bad uses target <- uses must be a repo-relative path like ./reusable.yml or "
         "repo/path/to/file.yml@ref, got \"x/a.yml@main@{1}\""},
        {"uses: ./r.yml\n" + s, "job build cannot combine uses with steps"},
        {"uses: ./r.yml\nruns-on: linux\n", "job build cannot combine uses with runs-on"},
        {"permissions: inherit\n" + s, "job build uses permissions: inherit without a reusable call"},
        {"permissions: {contents: true}\n" + s,
         "job build has bad permissions: contents: true <- unknown permission level 'true': expected none, read, or "
         "write"},
        {"permissions: {packages: write, contents: read}\n" + s,
         "job build has bad permissions: packages: write <- unknown permission scope 'packages': expected contents, "
         "workflows, or models"},
        {"permissions: {contents: read, pull-requests: Write}\n" + s,
         "job build has bad permissions: pull-requests: Write <- unknown permission scope 'pull-requests': expected "
         "contents, workflows, or models"},
        {"permissions: {contents: admin}\n" + s,
         "job build has bad permissions: contents: admin <- unknown permission level 'admin': expected none, read, or "
         "write"},
        {"permissions: ' write all'\n" + s,
         "job build has bad permissions: \" write all\" <- unknown permissions shorthand 'write all': expected "
         "read-all or write-all"},
        {"name: x\n", "job build has no steps"},
        {"steps: []\n", "job build has no steps"},
        {"steps: {run: x}\n", "job build steps must be a list"},
        {"steps: [run]\n", "job build has a bad step <- each step must be a mapping"},
        {"steps: [{name: x}]\n", "job build has a bad step <- each step needs either run or uses"},
        {"steps: [{run: x, id: 9abc}]\n",
         "job build has a bad step <- step id \"9abc\" must match [A-Za-z_][A-Za-z0-9_-]*"},
        {"steps: [{run: x, id: ''}]\n", "job build has a bad step <- step id \"\" must match [A-Za-z_][A-Za-z0-9_-]*"},
        {"steps: [{run: x, id: a.b}]\n", "job build has a bad step <- step id \"a.b\" must match [A-Za-z_][A-Za-z0-9_-]*"},
        {"steps: [{run: x, shell: zsh}]\n", "job build has a bad step <- step has unsupported shell \"zsh\": want sh or bash"},
        {"steps: [{run: x, working-directory: /tmp}]\n",
         "job build has a bad step <- step has bad working-directory \"/tmp\": want a relative path"},
        {"steps: [{run: x, if: '${{ }}'}]\n", "job build has a bad step <- step has unparsable if condition \"${{ }}\""},
        {s + "if: ' '\n", "job build has unparsable if condition \" \""},
        {s + "strategy: {max-parallel: 0}\n", "job build has bad max-parallel: want a positive integer: max-parallel: 0"},
        {s + "strategy: {max-parallel: 4294967296}\n",
         "job build has bad max-parallel: want a positive integer: max-parallel: 4294967296"},
        {s + "strategy: {fail-fast: 1}\n", "job build has bad fail-fast: want true or false: fail-fast: 1"},
        {s + "strategy: {fail-fast: yes}\n", "job build has bad fail-fast: want true or false: fail-fast: yes"},
        {s + "strategy: {matrix: {include: {a: 1}}}\n", "job build matrix include must be a list"},
        {s + "strategy: {matrix: {exclude: [x]}}\n", "job build matrix exclude entries must be mappings"},
        {s + "cpu: 0\n", "job build has bad cpu: want a positive integer: cpu: 0"},
        {s + "cpu: '0'\n", "job build has bad cpu: want a positive integer: cpu: 0"},
        {s + "cpu: 4294967296\n", "job build has bad cpu: want a positive integer: cpu: 4294967296"},
        {s + "cpu: 2.5\n", "job build has bad cpu: want a positive integer: cpu: 2.5"},
        {s + "cpu: -1\n", "job build has bad cpu: want a positive integer: cpu: -1"},
        {s + "cpu: '+'\n", "job build has bad cpu: want a positive integer: cpu: +"},
        {s + "cpu: null\n", "job build has bad cpu: want a positive integer: cpu: null"},
        {s + "cpu: {n: 2}\n", "job build has bad cpu: want a positive integer: cpu: a mapping"},
        {s + "ram_mb: lots\n", "job build has bad ram-mb: want a positive integer: ram_mb: lots"},
        {s + "ram-mb: 0\nram_mb: 9\n", "job build has bad ram-mb: want a positive integer: ram-mb: 0"},
        {s + "disk-mb: 18446744073709551616\n",
         "job build has bad disk-mb: want a positive integer: disk-mb: 18446744073709551616"},
        {s + "secrets: Inherit\n", "job build secrets must be a mapping or inherit: secrets: Inherit"},
        {s + "secrets: null\n", "job build secrets must be a mapping or inherit: secrets: null"},
        {s + "secrets: [a]\n", "job build secrets must be a mapping or inherit: secrets: a list"},
        {s + "concurrency: [a]\n", "job build concurrency must be a string or a mapping"},
        {s + "environment: {url: x}\n", "job build environment mapping needs a string name"},
        {s + "environment: null\n", "job build environment must be a string or a mapping: environment: null"},
        {s + "environment: [prod]\n", "job build environment must be a string or a mapping: environment: a list"},
        {s + "defaults: {run: {working-directory: a/../b}}\n",
         "job build defaults.run has bad working-directory \"a/../b\": .. is not allowed"},
    };
    for (const auto& c : cases) {
        auto j = parsed_job(c.body);
        ASSERT_FALSE(j.has_value()) << c.body;
        EXPECT_EQ(job_error_text(j.error()), c.error) << c.body;
    }
}

TEST(WorkflowJob, FullJob) {
    WorkflowJob j = good_job(R"(
name: Build it
runs-on: macos
needs: [lint, test]
strategy:
  max-parallel: ' +2 '
  fail-fast: ' FALSE '
  matrix:
    os: [linux, mac]
    1: [a]
    '1': [b, c]
    empty: []
    single: 3
    odd: {x: y}
    include: [{os: win, extra: [x]}, {}]
    exclude: [{os: mac}]
  include: [nonsense]
steps:
  - name: compile
    id: _a-b_9
    run: make
    uses: actions/checkout
    with: {depth: 1}
    env: {CC: gcc}
    if: success()
    working-directory: ' ./src '
    shell: ' sh '
    continue-on-error: ' True '
    timeout-minutes: 5
env: {E: 1}
secrets: {TOKEN: '${{ secrets.T }}'}
docker_image: alpine
if: cancelled()
timeout-minutes: '+30'
cpu: ' +4 '
ram-mb: 1024
ram_mb: 7
disk_mb: '2048'
with: {x: 1}
artifacts: dist/*
concurrency: deploy
environment: {name: prod, url: 'https://example.test'}
continue-on-error: true
defaults: {run: {shell: bash}}
outputs: {digest: '${{ steps._a-b_9.outputs.d }}'}
gpu: true
network: 'true'
)");
    EXPECT_EQ(j.name, "Build it");
    EXPECT_EQ(j.runs_on, RunsOn::single("macos"));
    EXPECT_EQ(j.needs, Needs::of_list({"lint", "test"}));
    EXPECT_EQ(j.strategy.max_parallel, 2u);
    EXPECT_FALSE(j.strategy.fail_fast);
    using Axes = std::vector<std::pair<std::string, std::vector<std::string>>>;
    EXPECT_EQ(j.strategy.matrix, (Axes{{"os", {"linux", "mac"}}, {"1", {"b", "c"}}, {"single", {"3"}}}));
    EXPECT_EQ(j.strategy.include, (std::vector<std::map<std::string, std::string>>{{{"os", "win"}}}));
    EXPECT_EQ(j.strategy.exclude, (std::vector<std::map<std::string, std::string>>{{{"os", "mac"}}}));
    ASSERT_EQ(j.steps.size(), 1u);
    WorkflowStep want{"compile", "make", "actions/checkout", {{"depth", "1"}}, {{"CC", "gcc"}}, "success()",
                      "./src", "_a-b_9", "sh", true};
    EXPECT_EQ(j.steps[0], want);
    EXPECT_EQ(j.env, (std::map<std::string, std::string>{{"E", "1"}}));
    EXPECT_EQ(j.secrets, (std::map<std::string, std::string>{{"TOKEN", "${{ secrets.T }}"}}));
    EXPECT_FALSE(j.secrets_inherit);
    EXPECT_EQ(j.docker_image, "alpine");
    EXPECT_EQ(j.if_expr, "cancelled()");
    EXPECT_EQ(j.timeout_minutes, 30u);
    EXPECT_EQ(j.cpu, 4u);
    EXPECT_EQ(j.ram_mb, 1024u);
    EXPECT_EQ(j.disk_mb, 2048u);
    EXPECT_EQ(j.with, (std::map<std::string, std::string>{{"x", "1"}}));
    EXPECT_EQ(j.artifacts, std::vector<std::string>{"dist/*"});
    EXPECT_EQ(j.concurrency, Concurrency(ConcurrencyGroup{"deploy"}));
    EXPECT_EQ(j.environment, Environment(EnvironmentFull{"prod", "https://example.test"}));
    EXPECT_TRUE(j.continue_on_error);
    EXPECT_EQ(j.defaults, (WorkflowDefaults{std::nullopt, "bash"}));
    EXPECT_EQ(j.outputs, (std::map<std::string, std::string>{{"digest", "${{ steps._a-b_9.outputs.d }}"}}));
    EXPECT_TRUE(j.gpu);
    EXPECT_FALSE(j.network);
    EXPECT_FALSE(j.uses);
    EXPECT_FALSE(j.called_from);
    EXPECT_FALSE(j.granted_permissions);
    EXPECT_TRUE(j.call_outputs.empty());
}

TEST(WorkflowJob, DefaultsAndLooseForms) {
    const std::string s(kStep);
    WorkflowJob plain = good_job(s);
    EXPECT_EQ(plain.runs_on, RunsOn::single("ubuntu-latest"));
    EXPECT_EQ(plain.needs, Needs{});
    EXPECT_EQ(plain.strategy, WorkflowStrategy{});
    EXPECT_TRUE(plain.strategy.fail_fast);
    EXPECT_EQ(plain.permissions, PermissionsDecl{});
    EXPECT_FALSE(plain.timeout_minutes);

    for (const char* ro : {"[]", "null", "{a: b}", "[{a: b}]"})
        EXPECT_EQ(good_job(s + "runs-on: " + ro + "\n").runs_on, RunsOn::single("ubuntu-latest")) << ro;
    EXPECT_EQ(good_job(s + "runs-on: [x, {a: b}, 5]\n").runs_on, RunsOn::list({"x", "5"}));
    EXPECT_EQ(good_job(s + "needs: []\n").needs, Needs::of_list({}));
    EXPECT_EQ(good_job(s + "needs: {a: b}\n").needs, Needs{});
    EXPECT_EQ(good_job(s + "needs: lint\n").needs.list(), std::vector<std::string>{"lint"});

    struct Timeout {
        const char* yaml;
        std::optional<uint64_t> want;
    };
    for (auto [yaml, want] : {Timeout{"30", 30}, {"'30'", 30}, {"0", 0}, {"' 30'", std::nullopt},
                              {"'-5'", std::nullopt}, {"2.5", std::nullopt}, {"-5", std::nullopt},
                              {"'99999999999999999999'", std::nullopt}})
        EXPECT_EQ(good_job(s + "timeout-minutes: " + yaml + "\n").timeout_minutes, want) << yaml;

    EXPECT_EQ(good_job(s + "ram_mb: 512\n").ram_mb, 512u);
    EXPECT_EQ(good_job(s + "docker-image: [x]\ndocker_image: alpine\n").docker_image, std::nullopt);
    WorkflowJob inherit = good_job(s + "secrets: inherit\n");
    EXPECT_TRUE(inherit.secrets_inherit);
    EXPECT_TRUE(inherit.secrets.empty());
    EXPECT_FALSE(good_job(s + "gpu: 'true'\nnetwork: 1\n").gpu);
    EXPECT_EQ(good_job(s + "strategy: [a]\n").strategy, WorkflowStrategy{});
    EXPECT_EQ(good_job(s + "strategy: {matrix: linux}\n").strategy, WorkflowStrategy{});
    EXPECT_EQ(good_job(s + "environment: staging\n").environment, Environment(EnvironmentName{"staging"}));
}

TEST(WorkflowJob, ReusableCalls) {
    WorkflowJob call = good_job("uses: ./ci/reusable.yml\npermissions: inherit\nsecrets: inherit\nwith: {a: b}\n");
    EXPECT_EQ(call.uses, "./ci/reusable.yml");
    EXPECT_TRUE(call.steps.empty());
    EXPECT_TRUE(call.permissions.is_inherit());
    // A uses mapping counts as no uses at all.
    EXPECT_EQ(job_error_text(parsed_job("uses: {a: b}\n").error()), "job build has no steps");

    // A step may call cancelled() only through the job; the real check lives in the condition
    // parser, the step holds both run and uses for expansion to decide.
    auto step = parse_step(job_yaml("{run: x, uses: y}"));
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->run, "x");
    EXPECT_EQ(step->uses, "y");
}

TEST(WorkflowJob, UsesTargets) {
    struct Case {
        const char* text;
        std::optional<UsesTarget> want;
    };
    const Case cases[] = {
        {"./ci/reusable.yml", UsesLocal{"./ci/reusable.yml"}},
        {" anything goes ", UsesLocal{" anything goes "}},
        {"org-repo/.marrowfen/workflows/build.yml@release-2",
         UsesRemote{"org-repo", ".marrowfen/workflows/build.yml", "release-2"}},
        {"r/a.yaml@v1.2+x_y/z", UsesRemote{"r", "a.yaml", "v1.2+x_y/z"}},
        {"r/a.yml@main@{1}", std::nullopt},
        {"r/a.yml@../x", std::nullopt},
        {"r/a.yml@-x", std::nullopt},
        {"r/a.yml@/x", std::nullopt},
        {"r/a.yml@", std::nullopt},
        {"r/a.json@main", std::nullopt},
        {"a.yml@main", std::nullopt},
        {"/a.yml@main", std::nullopt},
        {"r//a.yml@main", std::nullopt},
        {"r/../a.yml@main", std::nullopt},
        {"r!/a.yml@main", std::nullopt},
        {"r/a.yml@ma in", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = parse_uses_target(c.text);
        if (c.want) {
            ASSERT_TRUE(t.has_value()) << c.text;
            EXPECT_EQ(*t, *c.want) << c.text;
        } else {
            ASSERT_FALSE(t.has_value()) << c.text;
            EXPECT_EQ(t.error().message,
                      "uses must be a repo-relative path like ./reusable.yml or repo/path/to/file.yml@ref, got \"" +
                          std::string(c.text) + "\"");
        }
    }
    EXPECT_TRUE(parse_uses_target(std::string(256, 'a').insert(0, "r/a.yml@")).has_value());
    EXPECT_FALSE(parse_uses_target(std::string(257, 'a').insert(0, "r/a.yml@")).has_value());
    EXPECT_TRUE(parse_uses_target(std::string(128, 'r') + "/a.yml@m").has_value());
    EXPECT_FALSE(parse_uses_target(std::string(129, 'r') + "/a.yml@m").has_value());
    EXPECT_EQ(parse_uses_target("\t").error().message, "uses target must not be empty");
}

TEST(WorkflowJob, CallOutputRefs) {
    using Ref = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        const char* text;
        Ref want;
    };
    const Case cases[] = {
        {"${{ jobs.build.outputs.digest }}", std::pair<std::string, std::string>{"build", "digest"}},
        {"  ${{jobs . b . outputs . k}} ", std::pair<std::string, std::string>{"b", "k"}},
        {"${{ jobs.build.outputs.digest.more }}", std::nullopt},
        {"jobs.build.outputs.digest", std::nullopt},
        {"${{ jobs..outputs.digest }}", std::nullopt},
        {"${{ jobs.b.outputs. }}", std::nullopt},
        {"${{ job.b.outputs.k }}", std::nullopt},
        {"${{ jobs.b.output.k }}", std::nullopt},
        {"${{}}", std::nullopt},
        {"${{", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_call_output_ref(c.text), c.want) << c.text;
}
