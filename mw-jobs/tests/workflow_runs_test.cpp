// Workflow runs triggered from real git repositories: which workflows start, the jobs they
// become, the recorded runs, reruns and the run store's views.
#include "mw_jobs/workflow_runs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "workflow_git_fixture.hpp"
#include "mw_workflow/permissions.hpp"
#include "mw_core/signing.hpp"
#include "store_fixture.hpp"

namespace {

using namespace marrowfen::workflows;
namespace wf = mw_compute::workflow;
namespace st = mw_compute::job::status;
using mw_compute::job::JobStatus;
using mw_test::GitRepo;
using mw_test::ScratchDir;

const Identity& node() {
    static const Identity id = Identity::from_seed(Identity::Seed{7});
    return id;
}

struct Fixture {
    ScratchDir scratch;
    GitRepo repo{scratch.path() / "site"};
    ComputeJobStore jobs;
    WorkflowRunStore runs;

    TriggerInput input(WorkflowEvent event, std::string commit = "HEAD") {
        TriggerInput in;
        in.owner = node().peer_id();
        in.repo = "site";
        in.folder = repo.dir();
        in.event = std::move(event);
        in.commit = std::move(commit);
        return in;
    }
    std::vector<WorkflowRun> fire(TriggerInput in) { return trigger_workflows(jobs, runs, node(), std::move(in)); }
    const ComputeJob& job(const WorkflowRun& run, size_t i) {
        const ComputeJob* j = jobs.get(run.job_ids.at(i));
        EXPECT_TRUE(j);
        return *j;
    }
    // The job of a run whose expanded id is `key`.
    const ComputeJob& by_key(const WorkflowRun& run, std::string_view key) {
        for (const auto& id : run.job_ids)
            if (const ComputeJob* j = jobs.get(id); j && j->job_key == key) return *j;
        ADD_FAILURE() << "no job " << key;
        static ComputeJob none;
        return none;
    }
};

std::vector<std::string> workflows_of(const std::vector<WorkflowRun>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.workflow + "|" + r.file + "|" + r.event + "|" + r.branch);
    return out;
}

TEST(WorkflowRuns, FilesComeFromTheCommitNotTheWorkingTree) {
    Fixture f;
    f.repo.write(".marrowfen/workflows/ci.yml", "name: first\non: push\njobs:\n  build:\n    steps:\n      - run: echo one\n");
    const std::string first = f.repo.commit();
    f.repo.write(".marrowfen/workflows/ci.yml", "name: second\non: push\njobs:\n  build:\n    steps:\n      - run: echo two\n");
    const std::string second = f.repo.commit();
    // The working tree goes back to the first commit's content while HEAD stays at the second,
    // as after a push that moved only the ref; and an untracked file no commit holds.
    f.repo.git("checkout -q " + first + " -- .marrowfen/workflows/ci.yml");
    f.repo.write("marrowfen/workflows/untracked.yml", "on: push\njobs:\n  x:\n    steps:\n      - run: echo x\n");

    auto at_second = f.fire(f.input(wf::PushEvent{"main"}, second));
    ASSERT_EQ(workflows_of(at_second), std::vector<std::string>{"second|ci.yml|push|main"});
    EXPECT_EQ(f.job(at_second[0], 0).config.name, "second / build");
    EXPECT_EQ(f.job(at_second[0], 0).commit_sha, second);

    auto at_first = f.fire(f.input(wf::PushEvent{"main"}, first));
    ASSERT_EQ(workflows_of(at_first), std::vector<std::string>{"first|ci.yml|push|main"});

    // A commit the repository does not hold reads HEAD; the jobs keep the text they were given.
    auto unknown = f.fire(f.input(wf::PushEvent{"main"}, std::string(40, 'e')));
    ASSERT_EQ(workflows_of(unknown), std::vector<std::string>{"second|ci.yml|push|main"});
    EXPECT_EQ(f.job(unknown[0], 0).commit_sha, std::string(40, 'e'));
}

TEST(WorkflowRuns, EventsSelectorsAndRunContext) {
    Fixture f;
    f.repo.write("marrowfen/workflows/a.yml",
                 "name: Build\non:\n  push:\n    branches: ['**']\n  workflow_dispatch:\n  pull_request:\njobs:\n  j:\n    if: marrowfen.ref == 'x'\n"
                 "    steps:\n      - run: echo\n");
    f.repo.write(".marrowfen/workflows/b.yml",
                 "on:\n  push:\n    tags: ['v*']\n  schedule:\n    - cron: '0 * * * *'\njobs:\n  t:\n"
                 "    if: marrowfen.head_ref == '' && marrowfen.ref_name != 'x'\n    steps:\n      - run: echo\n");
    f.repo.write(".marrowfen/workflows/broken.yml", "on: push\njobs: [\n");
    f.repo.commit();

    struct Case {
        const char* what;
        WorkflowEvent event;
        std::optional<std::string> selector;
        std::vector<std::string> want;  // workflow|file|event|branch per run
        std::string condition;          // the first run's job condition once stored
        const char* status = "cancelled";  // decided at once: the job has no needs
    } cases[] = {
        // A push or a dispatch also reports the file that does not parse, as a run without jobs.
        {"push of a branch", wf::PushEvent{"main"}, std::nullopt, {"Build|a.yml|push|main", "broken.yml|broken.yml|push|main"},
         "'refs/heads/main' == 'x'"},
        {"push of a tag", wf::TagEvent{"v1"}, std::nullopt, {"b.yml|b.yml|tag|v1", "broken.yml|broken.yml|tag|v1"},
         "'' == '' && 'v1' != 'x'", "pending"},
        {"dispatch", wf::DispatchEvent{}, std::nullopt,
         {"Build|a.yml|workflow_dispatch|", "broken.yml|broken.yml|workflow_dispatch|"}, "'refs/heads/main' == 'x'"},
        {"dispatch of the broken file", wf::DispatchEvent{}, "broken.yml", {"broken.yml|broken.yml|workflow_dispatch|"}, ""},
        {"merge request", wf::PullRequestEvent{"dev"}, std::nullopt, {"Build|a.yml|pull_request|dev"},
         "'refs/heads/dev' == 'x'"},
        {"schedule", wf::ScheduleEvent{"0 * * * *", "main"}, std::nullopt, {"b.yml|b.yml|schedule|main"},
         "'main' == '' && 'main' != 'x'"},
        {"selector by file name of a named workflow", wf::PushEvent{"main"}, "a.yml", {"Build|a.yml|push|main"},
         "'refs/heads/main' == 'x'"},
        {"selector by display name", wf::DispatchEvent{}, "Build", {"Build|a.yml|workflow_dispatch|"},
         "'refs/heads/main' == 'x'"},
        {"selector does not bypass the event test", wf::PushEvent{"main"}, "b.yml", {}, ""},
        {"selector naming nothing", wf::PushEvent{"main"}, "nope", {}, ""},
    };
    for (auto& c : cases) {
        auto in = f.input(c.event);
        in.selector = c.selector;
        auto runs = f.fire(std::move(in));
        EXPECT_EQ(workflows_of(runs), c.want) << c.what;
        for (const auto& r : runs) {
            EXPECT_EQ(r.error.has_value(), r.file == "broken.yml") << c.what;
            if (r.error) {
                EXPECT_TRUE(r.job_ids.empty()) << c.what;
            }
        }
        if (runs.empty() || runs[0].error) continue;
        const ComputeJob& j = f.job(runs[0], 0);
        EXPECT_EQ(j.condition.expr, c.condition) << c.what;
        EXPECT_EQ(std::string(j.status.name()), c.status) << c.what;
    }
}

// A step condition on a matrix value is settled when the job is made, also inside a wrapper, so a
// worker that builds the script with another context (one without the matrix) decides it alike.
TEST(WorkflowRuns, StepConditionsOnMatrixValuesAreSettledInTheJob) {
    Fixture f;
    f.repo.write(".marrowfen/workflows/ci.yml", R"(on:
  workflow_dispatch:
    inputs:
      level: {}
jobs:
  one:
    strategy:
      matrix:
        arch: [amd64]
    steps:
      - name: Test
        if: ${{ matrix.arch == 'amd64' }}
        run: echo test
  two:
    strategy:
      matrix:
        arch: [amd64, arm64]
    steps:
      - name: Test
        if: ${{ matrix.arch == 'amd64' && inputs.level != 'skip' }}
        run: echo test
      - name: Plain
        if: matrix.arch != 'amd64'
        run: echo plain
)");
    f.repo.commit();
    auto runs = f.fire(f.input(wf::DispatchEvent{{{"level", "all"}}}));
    ASSERT_EQ(runs.size(), 1u);
    struct Case {
        const char* key;
        size_t step;
        bool runs;
    };
    const Case cases[] = {{"one", 0, true}, {"two-0", 0, true}, {"two-1", 0, false}, {"two-0", 1, false}, {"two-1", 1, true}};
    for (const auto& c : cases) {
        const auto& condition = f.by_key(runs[0], c.key).config.steps.at(c.step).condition;
        ASSERT_EQ(condition.kind, mw_compute::job::RunCondition::Kind::Expr) << c.key;
        EXPECT_EQ(mw_compute::ifexpr::eval(condition.expr, mw_compute::ifexpr::IfContext{}), c.runs)
            << c.key << " " << c.step << ": " << condition.expr;
        EXPECT_FALSE(condition.expr.contains("matrix.")) << condition.expr;
    }
}

TEST(WorkflowRuns, JobsOfOneWorkflow) {
    Fixture f;
    f.repo.write(".marrowfen/workflows/ci.yml", R"(on:
  workflow_dispatch:
    inputs:
      who: {}
permissions:
  contents: read
jobs:
  build:
    timeout-minutes: 2
    strategy:
      matrix:
        os: [a, b, c]
    steps:
      - run: echo ${{ matrix.os }}
  test:
    needs: build
    permissions:
      contents: none
    steps:
      - run: echo
  late:
    if: failure()
    permissions: {}
    environment: Prod
    steps:
      - run: echo
  deploy:
    permissions: {}
    environment: prod
    steps:
      - run: echo
)");
    f.repo.commit();
    auto in = f.input(wf::DispatchEvent{{{"who", "me"}}});
    in.settings.protected_environments = {"prod"};
    in.settings.verify = true;
    in.settings.max_payment_sats = 9;
    in.settings.preferred_chain = "lightning";
    const uint64_t before = unix_now_secs();
    auto runs = f.fire(std::move(in));
    ASSERT_EQ(runs.size(), 1u);
    const WorkflowRun& run = runs[0];
    ASSERT_EQ(run.job_ids.size(), 6u);
    EXPECT_EQ(f.jobs.size(), 6u);

    std::vector<std::string> builds;
    for (const char* key : {"build-0", "build-1", "build-2"}) builds.push_back(f.by_key(run, key).id);
    for (size_t i = 0; i < 3; ++i) {
        const ComputeJob& b = f.by_key(run, fmt::format("build-{}", i));
        std::vector<std::string> others;
        for (size_t k = 0; k < 3; ++k)
            if (k != i) others.push_back(builds[k]);
        EXPECT_EQ(b.matrix_siblings, others);
        EXPECT_EQ(b.status.name(), "pending");
        EXPECT_EQ(b.inputs, (std::map<std::string, std::string>{{"who", "me"}}));
        EXPECT_TRUE(b.verify);
        EXPECT_EQ(b.max_payment_sats, 9u);
        EXPECT_EQ(b.preferred_chain, "lightning");
        // The token: this node's, for this job and repository, expiring at now + time-out + 300.
        auto claims = mw_compute::permissions::verify_job_token(b.config.job_token, node().peer_id(), before);
        ASSERT_TRUE(claims) << b.config.job_token;
        EXPECT_EQ(claims->job, b.id);
        EXPECT_EQ(claims->repo, std::optional<std::string>("site"));
        EXPECT_GE(claims->exp, before + 120 + 300);
        EXPECT_LE(claims->exp, unix_now_secs() + 120 + 300);
        // Signed last: the payload covers the name and the token.
        EXPECT_TRUE(mw_core::signing::signed_by(node().peer_id(), b.signable_payload(), b.signature));
    }
    const ComputeJob& test = f.by_key(run, "test");
    EXPECT_EQ(test.needs, builds);
    EXPECT_EQ(test.status, JobStatus(st::Blocked{builds}));
    EXPECT_TRUE(test.config.job_token.empty());
    EXPECT_EQ(test.config.name, "ci.yml / test");
    EXPECT_EQ(f.by_key(run, "late").status.name(), "cancelled");
    EXPECT_FALSE(f.by_key(run, "late").env_approval_pending) << "Prod is not prod";
    EXPECT_TRUE(f.by_key(run, "deploy").env_approval_pending);
    // Jobs come in dependency order: every need before its job.
    for (size_t i = 0; i < run.job_ids.size(); ++i)
        for (const auto& need : f.job(run, i).needs)
            EXPECT_NE(std::find(run.job_ids.begin(), run.job_ids.begin() + static_cast<long>(i), need),
                      run.job_ids.begin() + static_cast<long>(i));
}

TEST(WorkflowRuns, ConcurrencyGroupsCancelEarlierWorkflowsOfOneEvent) {
    Fixture f;
    const char* body = "on: push\nconcurrency:\n  group: g-${{ marrowfen.ref_name }}\n  cancel-in-progress: true\n"
                       "jobs:\n  j:\n    steps:\n      - run: echo\n";
    f.repo.write(".marrowfen/workflows/one.yml", body);
    f.repo.write(".marrowfen/workflows/two.yml", body);
    f.repo.commit();
    auto runs = f.fire(f.input(wf::PushEvent{"main"}));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(f.job(runs[0], 0).concurrency_group, "g-main");
    EXPECT_EQ(f.job(runs[0], 0).status.name(), "cancelled");
    EXPECT_EQ(f.job(runs[1], 0).status.name(), "pending");
}

TEST(WorkflowRuns, LocalCallsAndRemoteWorkflowsResolveInsideTheSnapshot) {
    Fixture f;
    GitRepo shared(f.scratch.path() / "shared");
    shared.write("ci/lib.yml", "on: workflow_call\njobs:\n  lint:\n    steps:\n      - run: echo lint\n");
    shared.commit();
    f.repo.write(".marrowfen/workflows/ci.yml",
                 "on: push\njobs:\n  local:\n    uses: ./reuse.yml\n  remote:\n    uses: shared/ci/lib.yml@main\n"
                 "  act:\n    steps:\n      - uses: ../../tools/act.yml\n");
    f.repo.write(".marrowfen/workflows/reuse.yml", "on: workflow_call\njobs:\n  inner:\n    steps:\n      - run: echo in\n");
    f.repo.write("tools/act.yml", "runs:\n  using: composite\n  steps:\n    - run: echo act\n");
    f.repo.write(".marrowfen/workflows/escape.yml", "on: push\njobs:\n  x:\n    uses: ../../../outside.yml\n");
    mw_test::write_text(f.scratch.path() / "outside.yml", "on: workflow_call\njobs:\n  y:\n    steps:\n      - run: echo\n");
    f.repo.commit();
    auto in = f.input(wf::PushEvent{"main"});
    in.settings.repo_dirs = {{"site", f.repo.dir()}, {"shared", shared.dir()}};
    auto runs = f.fire(std::move(in));
    // The call that leaves the snapshot starts nothing and says so.
    ASSERT_EQ(workflows_of(runs), (std::vector<std::string>{"ci.yml|ci.yml|push|main", "escape.yml|escape.yml|push|main"}));
    ASSERT_TRUE(runs[1].error.has_value());
    EXPECT_TRUE(runs[1].job_ids.empty());
    std::set<std::string> keys;
    for (const auto& id : runs[0].job_ids) keys.insert(f.jobs.get(id)->job_key);
    EXPECT_EQ(keys, (std::set<std::string>{"act", "local/inner", "remote/lint"}));
    EXPECT_EQ(f.by_key(runs[0], "act").config.steps.at(0).run, "echo act");
}

TEST(WorkflowRuns, NoWorkflowsLeaveNoTemporaryFolders) {
    Fixture f;
    f.repo.write("README", "x");
    f.repo.commit();
    // A temporary folder of this test's own: other tests running beside it make snapshots in the
    // machine's, and would be counted.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mw-wf-tmp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path own(tmpl);
    const char* old = std::getenv("TMPDIR");
    const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", own.c_str(), 1);
    auto count = [&] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(own))
            if (e.path().filename().string().starts_with("mf-wf-")) ++n;
        return n;
    };
    EXPECT_TRUE(f.fire(f.input(wf::PushEvent{"main"})).empty());
    f.repo.write(".marrowfen/workflows/ci.yml", "on: push\njobs:\n  j:\n    steps:\n      - run: echo\n");
    f.repo.commit();
    EXPECT_EQ(f.fire(f.input(wf::PushEvent{"main"})).size(), 1u);
    EXPECT_EQ(count(), 0u);
    if (kept) ::setenv("TMPDIR", kept->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(own, ec);
}

// Rerun: A failed and needs the completed C; B needs A and was cancelled; D was cancelled on its
// own; E failed. The new run holds copies of A, B and E, in run order, with needs mapped.
TEST(WorkflowRuns, RerunCopiesFailedJobsAndTheCancelledJobsThatNeedThem) {
    using jobs_test::job;
    ComputeJobStore store;
    store.add(job("C", st::Completed{"r"}));
    store.add(job("A", st::Failed{"x"}, [](ComputeJob& j) {
        j.needs = {"C"};
        j.permissions = {{wf::PermissionScope::Contents, wf::PermissionLevel::Read}};
        j.repo_name = "site";
        j.config.timeout_secs = 60;
    }));
    store.add(job("B", st::Cancelled{}, [](ComputeJob& j) { j.needs = {"A"}; }));
    store.add(job("D", st::Cancelled{}));
    store.add(job("E", st::Disputed{}, [](ComputeJob& j) { j.matrix_siblings = {"A", "C"}; }));
    WorkflowRunStore runs;
    WorkflowRun old;
    old.id = "run-1";
    old.repo = "site";
    old.workflow = "ci";
    old.job_ids = {"C", "B", "A", "D", "E"};
    old.triggers_fired = true;
    old.chain_depth = 2;
    runs.insert(old);

    auto again = rerun_failed_jobs(store, runs, node(), "run-1", 1000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rerun_of, std::optional<std::string>("run-1"));
    EXPECT_FALSE(again->triggers_fired);
    EXPECT_EQ(again->chain_depth, 2u);
    ASSERT_EQ(again->job_ids.size(), 3u);
    const ComputeJob* a = store.get(again->job_ids[0]);
    const ComputeJob* e = store.get(again->job_ids[1]);
    const ComputeJob* b = store.get(again->job_ids[2]);
    ASSERT_TRUE(a && b && e);
    EXPECT_EQ(a->needs, std::vector<std::string>{"C"});
    EXPECT_EQ(a->status, JobStatus(st::Blocked{{"C"}}));
    EXPECT_EQ(b->needs, std::vector<std::string>{a->id});
    EXPECT_EQ(b->status, JobStatus(st::Blocked{{a->id}}));
    EXPECT_EQ(e->status, JobStatus(st::Blocked{{}}));
    EXPECT_EQ(e->matrix_siblings, (std::vector<std::string>{a->id, "C"}));
    EXPECT_EQ(a->submitter, node().peer_id());
    auto claims = mw_compute::permissions::verify_job_token(a->config.job_token, node().peer_id(), 1000);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->job, a->id);
    EXPECT_EQ(claims->exp, 1000u + 60 + 300);
    EXPECT_TRUE(b->config.job_token.empty());
    EXPECT_TRUE(mw_core::signing::signed_by(node().peer_id(), a->signable_payload(), a->signature));
    // The old run and its jobs are as they were.
    EXPECT_EQ(*runs.get("run-1"), old);
    EXPECT_EQ(store.get("A")->status.name(), "failed");
    EXPECT_EQ(store.size(), 8u);

    // Only cancelled jobs, or an unknown run: nothing to rerun.
    WorkflowRun quiet = old;
    quiet.id = "run-2";
    quiet.job_ids = {"D", "C"};
    runs.insert(quiet);
    EXPECT_FALSE(rerun_failed_jobs(store, runs, node(), "run-2", 1000));
    EXPECT_FALSE(rerun_failed_jobs(store, runs, node(), "nope", 1000));
    EXPECT_EQ(store.size(), 8u);
}

TEST(WorkflowRuns, SummaryConclusionAndListing) {
    using jobs_test::job;
    ComputeJobStore store;
    store.add(job("p", st::Pending{}));
    store.add(job("b", st::Blocked{{"p"}}));
    store.add(job("m", st::Matched{}));
    store.add(job("v", st::Verifying{}));
    store.add(job("r", st::Running{}));
    store.add(job("c", st::Completed{"x"}));
    store.add(job("f", st::Failed{"x"}));
    store.add(job("d", st::Disputed{}));
    store.add(job("x", st::Cancelled{}));
    WorkflowRun all;
    all.job_ids = {"p", "b", "m", "v", "r", "c", "f", "d", "x", "gone"};
    // The cancelled job is counted apart from the failed and disputed ones.
    EXPECT_EQ(RunSummary::of(all, store), (RunSummary{10, 1, 2, 3, 2, 1, 1}));
    EXPECT_FALSE(run_finished(all, store));

    struct Case {
        std::vector<std::string> ids;
        bool finished;
        const char* conclusion;
    } cases[] = {
        {{"c", "x", "f"}, true, "failure"}, {{"c", "x"}, true, "cancelled"}, {{"c"}, true, "success"},
        {{"c", "d"}, true, "failure"},      {{"c", "r"}, false, "success"},  {{"c", "gone"}, false, "success"},
    };
    for (const auto& c : cases) {
        WorkflowRun run;
        run.job_ids = c.ids;
        EXPECT_EQ(run_finished(run, store), c.finished) << c.ids.size();
        EXPECT_EQ(run_conclusion(run, store), c.conclusion) << c.ids.size();
    }

    WorkflowRunStore runs;
    auto add = [&](std::string id, std::string repo, int64_t secs, uint32_t nanos) {
        WorkflowRun r;
        r.id = std::move(id);
        r.repo = std::move(repo);
        r.created_at = {secs, nanos};
        runs.insert(r);
    };
    add("old", "site", 100, 0);
    add("new", "site", 100, 5);
    add("other", "tools", 200, 0);
    std::vector<std::string> ids;
    for (const auto* r : runs.list()) ids.push_back(r->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"other", "new", "old"}));
    ids.clear();
    for (const auto* r : runs.for_repo("site")) ids.push_back(r->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "old"}));
    EXPECT_TRUE(runs.for_repo("sit").empty());
}

TEST(WorkflowRuns, PendingJobsFitUpToEachBound) {
    struct Case {
        PendingJobs pending;
        size_t more;
        const char* refusal;  // nullptr: the jobs fit
    };
    const Case cases[] = {
        {{0, 0}, 2048, nullptr},
        {{2047, 4095}, 1, nullptr},
        {{0, 0}, 2049, "too many pending jobs: repository site has 0 and 2049 more would pass its bound of 2048"},
        {{2048, 2048}, 1, "too many pending jobs: repository site has 2048 and 1 more would pass its bound of 2048"},
        {{10, 4000}, 97, "too many pending jobs: the node has 4000 and 97 more would pass its bound of 4096"},
        // Both bounds passed: the repository's is named.
        {{2048, 4096}, 5, "too many pending jobs: repository site has 2048 and 5 more would pass its bound of 2048"},
    };
    for (const auto& c : cases) {
        auto fit = pending_jobs_fit(c.pending, c.more, "site");
        const std::string shown = fmt::format("{}/{} +{}", c.pending.repo, c.pending.total, c.more);
        if (!c.refusal) {
            EXPECT_TRUE(fit) << shown << ": " << (fit ? "" : fit.error());
        } else {
            ASSERT_FALSE(fit) << shown;
            EXPECT_EQ(fit.error(), c.refusal) << shown;
        }
    }
}

TEST(WorkflowRuns, TokenExpirySaturates) {
    EXPECT_EQ(job_token_expiry(1000, 60), 1360u);
    EXPECT_EQ(job_token_expiry(UINT64_MAX - 10, 5), UINT64_MAX);
    EXPECT_EQ(job_token_expiry(UINT64_MAX - 200, 0), UINT64_MAX);
    EXPECT_EQ(job_token_expiry(UINT64_MAX - 400, 0), UINT64_MAX - 100);
    EXPECT_EQ(job_token_expiry(0, 0), 300u);
}

}  // namespace
