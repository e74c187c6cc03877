// Schedules and run-completion triggers in a daemon state built like at start-up, over real git
// repositories, with the clock passed in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../mw-core/tests/test_env.hpp"
#include "node/workflow_start.hpp"
#include "market/compute_jobs.hpp"
#include "services/state.hpp"
#include "services/workflow_run_service.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace marrowfen::api;
using marrowfen::workflows::WorkflowRun;
using mw_core::time::UtcTime;

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// 2026-03-01T12:00:00Z
constexpr int64_t kNoon = 1772366400;

class WorkflowFire : public ::testing::Test {
protected:
    mw_test::TempDir dir;
    std::optional<mw_test::ScopedEnv> home;
    mw_core::config::Config config;
    mw_core::Identity identity = mw_core::Identity::from_seed(mw_core::Identity::Seed{9});
    std::shared_ptr<StateCell> state;
    fs::path repo;

    void SetUp() override {
        home.emplace("HOME", (dir.path() / "home").string());
        config.data_dir = dir.path() / "data";
        config.enable_mdns = false;
        repo = dir.path() / "site";
        sh("git init -q -b main " + repo.string());
    }
    void commit(const std::map<std::string, std::string>& files) {
        for (const auto& [name, text] : files) write(repo / name, text);
        sh("cd " + repo.string() + " && git add -A && git -c user.name=t -c user.email=t@x commit -q -m c");
    }
    void host() { config.repos = {{"site", repo, identity.peer_id(), std::nullopt, true}}; }
    void start() {
        auto built = build_app_state(config, dir.path() / "config.toml", identity, dir.path() / "identity.key", nullptr);
        ASSERT_TRUE(built) << built.error().message;
        state = std::make_shared<StateCell>(std::move(*built));
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        asio::io_context io;
        std::optional<T> out;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
            EXPECT_FALSE(e);
            out = std::move(v);
        });
        io.run();
        return std::move(*out);
    }
    size_t fire_at(int64_t secs) { return run(fire_due_schedules(state, UtcTime{secs, 0})); }
    void job_ended(const std::string& id) {
        asio::io_context io;
        asio::co_spawn(io, fire_workflow_run_triggers(state, id), asio::detached);
        io.run();
    }
    template <class F>
    void inspect(F f) {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto g = co_await state->write();
                f(*g);
            },
            asio::detached);
        io.run();
    }
    std::vector<WorkflowRun> runs() {
        std::vector<WorkflowRun> out;
        inspect([&](AppState& s) {
            for (const auto* r : s.workflow_runs->runs.list()) out.push_back(*r);
        });
        return out;
    }
};

TEST_F(WorkflowFire, SchedulesFireOncePerDueMinuteAcrossRestarts) {
    commit({{".marrowfen/workflows/tick.yml",
             "on:\n  schedule:\n    - cron: '*/5 * * * *'\n    - cron: '0 * * * *'\njobs:\n  j:\n    steps:\n"
             "      - run: echo\n"},
            {".marrowfen/workflows/never.yml",
             "on:\n  schedule:\n    - cron: '* * * * * *'\njobs:\n  j:\n    steps:\n      - run: echo\n"}});
    host();
    start();
    struct Step {
        int64_t at;
        size_t started;
        bool restart_before = false;
    } steps[] = {
        {kNoon + 10, 2},           // both expressions are due at minute 0
        {kNoon + 40, 0},           // the next tick of the same minute
        {kNoon + 50, 0, true},     // a restart within that minute remembers it
        {kNoon + 60, 0},           // 12:01 is due for neither
        {kNoon + 5 * 60 + 1, 1},   // 12:05: every five minutes only
        {kNoon + 5 * 60 + 31, 0},
    };
    for (const auto& s : steps) {
        if (s.restart_before) start();
        EXPECT_EQ(fire_at(s.at), s.started) << s.at - kNoon;
    }
    auto all = runs();
    ASSERT_EQ(all.size(), 1u) << "runs live in memory only: the restart dropped the first two";
    EXPECT_EQ(all[0].event, "schedule");
    EXPECT_EQ(all[0].branch, "main");
    inspect([&](AppState& s) {
        const auto* job = s.compute_jobs->get(all[0].job_ids.at(0));
        ASSERT_TRUE(job);
        EXPECT_EQ(job->max_payment_sats, 0u);
        EXPECT_EQ(job->preferred_chain, "credit");
        auto& memory = s.workflow_runs->schedule_last_fired.entries();
        EXPECT_EQ(memory.at(ScheduleMemory::key("site", "tick.yml", "*/5 * * * *")), "2026-03-01T12:05");
        EXPECT_EQ(memory.at(ScheduleMemory::key("site", "tick.yml", "0 * * * *")), "2026-03-01T12:00");
    });

    // A repository that leaves the configuration takes its keys along at the next tick.
    config.repos.clear();
    start();
    EXPECT_EQ(fire_at(kNoon + 3600), 0u);
    inspect([&](AppState& s) { EXPECT_TRUE(s.workflow_runs->schedule_last_fired.entries().empty()); });
    start();
    inspect([&](AppState& s) { EXPECT_TRUE(s.workflow_runs->schedule_last_fired.entries().empty()); });
}

TEST_F(WorkflowFire, DetachedHeadFiresOnMain) {
    commit({{"marrowfen/workflows/t.yml", "on:\n  schedule:\n    - cron: '0 12 * * *'\njobs:\n  j:\n    steps:\n"
                                          "      - run: echo\n"}});
    sh("cd " + repo.string() + " && git checkout -q --detach");
    host();
    start();
    EXPECT_EQ(fire_at(kNoon), 1u);
    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].branch, "main");
    EXPECT_EQ(all[0].commit_sha.size(), 40u);
}

TEST_F(WorkflowFire, FinishedRunsStartFollowUpsOnceAndChainsStop) {
    commit({{".marrowfen/workflows/build.yml",
             "name: Build\non: push\njobs:\n  a:\n    steps:\n      - run: echo\n  b:\n    steps:\n      - run: echo\n"},
            {".marrowfen/workflows/after.yml",
             "name: After\non:\n  workflow_run:\n    workflows: [Build]\n    types: [completed]\njobs:\n  x:\n"
             "    steps:\n      - run: echo\n"},
            {".marrowfen/workflows/loop.yml",
             "name: Loop\non:\n  workflow_dispatch:\n  workflow_run:\n    workflows: [Loop]\njobs:\n  x:\n"
             "    steps:\n      - run: echo\n"}});
    host();
    start();
    TriggerRequest push;
    push.repo = "site";
    push.event = mw_compute::workflow::PushEvent{"main"};
    auto started = run(start_workflows(state, push)).value();
    ASSERT_EQ(started.size(), 1u);
    const WorkflowRun build = started[0];
    auto end_job = [&](const std::string& id, mw_compute::job::JobStatus status) {
        inspect([&](AppState& s) { s.compute_jobs->get_mut(id)->status = status; });
        job_ended(id);
    };
    namespace st = mw_compute::job::status;
    // One job of two has ended: nothing follows yet.
    end_job(build.job_ids[0], st::Completed{"r"});
    EXPECT_EQ(runs().size(), 1u);
    end_job(build.job_ids[1], st::Failed{"x"});
    auto all = runs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].workflow, "After");
    EXPECT_EQ(all[0].event, "workflow_run");
    EXPECT_EQ(all[0].commit_sha, build.commit_sha);
    // Once marked, a run fires no more.
    job_ended(build.job_ids[1]);
    EXPECT_EQ(runs().size(), 2u);

    // A workflow that follows itself stops after a bounded chain.
    TriggerRequest dispatch;
    dispatch.repo = "site";
    dispatch.event = mw_compute::workflow::DispatchEvent{};
    auto loop = run(start_workflows(state, dispatch)).value();
    ASSERT_EQ(loop.size(), 1u);
    std::string last = loop[0].job_ids.at(0);
    size_t loops = 1;
    for (int i = 0; i < 10; ++i) {
        end_job(last, st::Completed{"r"});
        auto now = runs();
        if (now.front().workflow != "Loop" || now.front().job_ids.at(0) == last) break;
        last = now.front().job_ids.at(0);
        ++loops;
    }
    EXPECT_EQ(loops, 1u + marrowfen::workflows::kMaxRunChainDepth);
}

}  // namespace
