// Starting workflows: by pushes, merge requests, schedules, finished runs and by hand.
#include "node/workflow_start.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "node/tasks.hpp"
#include "market/compute_jobs.hpp"
#include "services/hosted_repos.hpp"
#include "services/loop_wake.hpp"
#include "services/offload.hpp"
#include "services/repo_work.hpp"
#include "services/secrets.hpp"
#include "services/state.hpp"
#include "services/workflow_run_service.hpp"
#include "mw_workflow/workflow_snapshot.hpp"
#include "mw_core/log.hpp"
#include "mw_core/process.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"
#include "mw_transport/text.hpp"

namespace marrowfen::api {

namespace {

namespace wf = mw_compute::workflow;
using mw_compute::job::ComputeJob;
using workflows::WorkflowRun;

constexpr std::string_view kWorkflowStartTarget = "marrowfen::api";
// The longest wait for git to name a merge request's source commit.
constexpr std::chrono::seconds kRefGitTimeout{30};

std::string log_text(std::string_view text) { return mw_core::sanitize_log(text.substr(0, std::min<size_t>(text.size(), 256))); }

struct Plan {
    workflows::TriggerInput input;
    secrets::RepoSecretsStore store;
    std::shared_ptr<RepoWork> work;
    bool resolve_head = false;
    std::optional<std::pair<std::filesystem::path, std::string>> commit_of;
    std::shared_ptr<const mw_core::Identity> identity;  // signs the jobs off the lock
};

std::optional<Plan> plan_trigger(const AppState& s, TriggerRequest& r) {
    const auto* repo = find_repo(s.config, r.repo);
    if (!repo) return std::nullopt;
    workflows::TriggerInput in;
    in.owner = r.owner.value_or(repo->owner);
    in.repo = repo->name;
    in.folder = repo->path;
    in.event = std::move(r.event);
    in.commit = r.commit.value_or("");
    in.selector = std::move(r.selector);
    in.chain_depth = r.chain_depth;
    auto& set = in.settings;
    set.max_payment_sats = r.max_payment_sats;
    set.preferred_chain = std::move(r.preferred_chain);
    if (s.config.compute) {
        set.verify = s.config.compute->require_verification;
        set.protected_environments = s.config.compute->protected_environments;
    }
    set.repo_dirs = workflows::collect_repo_dirs(s.config.repos);
    return Plan{std::move(in),
                secrets::RepoSecretsStore::create(s.config.data_dir, s.identity, s.secret_changes)
                    .with_passphrase(s.secrets_passphrase),
                repo_work(s), !r.commit && !r.commit_of, std::move(r.commit_of),
                std::make_shared<const mw_core::Identity>(s.identity)};
}

}  // namespace

Task<std::expected<std::vector<WorkflowRun>, std::string>> start_workflows(const SharedState& state,
                                                                           TriggerRequest request) {
    std::optional<Plan> plan;
    {
        auto g = co_await state->read();
        plan = plan_trigger(*g, request);
        if (plan) plan->input.settings.pending = workflows::count_pending_jobs(*g->compute_jobs, plan->input.repo);
    }
    if (!plan) co_return std::vector<WorkflowRun>{};
    auto work = plan->work;
    auto job = [plan = std::move(*plan)](const CancelFlag&) mutable {
        if (plan.commit_of) plan.input.commit = branch_sha_of(plan.commit_of->first, plan.commit_of->second);
        if (plan.resolve_head) plan.input.commit = workflows::resolve_commit(plan.input.folder, "HEAD").value_or("HEAD");
        // A missing or unreadable secrets file gives none.
        plan.input.settings.secrets = plan.store.load(plan.input.repo);
        auto prepared = workflows::prepare_trigger(std::move(plan.input));
        // Signing thousands of jobs takes seconds: done here, not under the write guard.
        auto built = workflows::build_trigger(*plan.identity, prepared, workflows::unix_now_secs());
        return std::make_pair(std::move(prepared), std::move(built));
    };
    auto [prepared, built] = co_await offload(work->transfers(), std::move(job));
    auto refuse = [&](const std::string& why) {
        mw_core::log::warn(kWorkflowStartTarget, "workflows of {} not started: {}", log_text(prepared.input.repo), log_text(why));
        return std::unexpected(why);
    };
    if (prepared.refused) co_return refuse(*prepared.refused);
    if (built.workflows.empty()) co_return std::vector<WorkflowRun>{};
    auto g = co_await state->write();
    // The repository may have left the configuration while its files were read.
    if (!find_repo(g->config, prepared.input.repo)) co_return std::vector<WorkflowRun>{};
    // Other events may have added jobs meanwhile.
    if (auto fit = workflows::pending_jobs_fit(workflows::count_pending_jobs(*g->compute_jobs, prepared.input.repo),
                                               built.job_count(), prepared.input.repo);
        !fit)
        co_return refuse(fit.error());
    auto committed = workflows::commit_trigger(*g->compute_jobs, g->workflow_runs->runs, std::move(built));
    // The loops take the new jobs up now instead of at their next tick.
    if (!committed.empty()) g->wake->wake_for(WorkNews::JobsAdded);
    // Jobs that take the repository's secrets to other nodes' workers say so, as a submitted job does.
    for (const auto& run : committed)
        for (const auto& id : run.job_ids)
            if (const auto* job = g->compute_jobs->get(id))
                if (auto w = remote_values_warning(*job, g->config))
                    mw_core::log::warn(kWorkflowStartTarget, "workflow job {} of {}: {}", id, log_text(prepared.input.repo), *w);
    co_return committed;
}

namespace {

// A schedule due this minute: the workflow file of a repository's HEAD commit and its cron line.
struct Fire {
    std::string repo;
    std::string file;
    std::string cron;
    std::string branch;
    std::string commit;
};

// The due schedules not yet fired this minute, each marked as fired now; the memory is saved
// off the lock.
Task<std::vector<Fire>> mark_fires(SharedState state, std::shared_ptr<RepoWork> work, std::vector<Fire> due,
                                   std::string minute) {
    // Each key is marked under the write guard before anything starts, so no two passes fire
    // one key in one minute.
    std::vector<Fire> fires;
    std::filesystem::path file;
    std::string bytes;
    bool changed = false;
    {
        auto g = co_await state->write();
        auto& memory = g->workflow_runs->schedule_last_fired;
        std::vector<std::string> names;
        for (const auto& r : g->config.repos) names.push_back(r.name);
        changed = memory.retain_repos(names);
        for (auto& f : due) {
            std::string key = ScheduleMemory::key(f.repo, f.file, f.cron);
            if (memory.fired_in(key, minute)) continue;
            memory.mark(std::move(key), minute);
            changed = true;
            fires.push_back(std::move(f));
        }
        if (changed) {
            file = memory.file();
            bytes = memory.serialize();
        }
    }
    if (changed) {
        auto save = [file, bytes = std::move(bytes)](const CancelFlag&) { return ScheduleMemory::save_bytes(file, bytes); };
        if (auto saved = co_await offload(work->transfers(), std::move(save)); !saved)
            mw_core::log::warn(kWorkflowStartTarget, "schedule memory not saved: {}", saved.error().message);
    }
    co_return fires;
}

}  // namespace

Task<size_t> fire_due_schedules(const SharedState& state, mw_core::time::UtcTime now) {
    const std::string minute = ScheduleMemory::minute_text(now);
    struct Repo {
        std::string name;
        std::filesystem::path path;
    };
    std::vector<Repo> configured;
    std::shared_ptr<RepoWork> work;
    {
        auto g = co_await state->read();
        for (const auto& r : g->config.repos) configured.push_back({r.name, r.path});
        work = repo_work(*g);
    }

    // The due schedules of each repository's HEAD commit, read with no lock held.
    auto scan = [configured, now](const CancelFlag&) {
        std::vector<Fire> due;
        for (const auto& repo : configured) {
            auto loaded = workflows::load_commit_workflows(repo.path, "HEAD");
            if (!loaded) continue;
            const std::string branch = workflows::head_branch(repo.path).value_or("main");
            for (const auto& [path, parsed] : loaded->entries) {
                if (!parsed || !parsed->triggers.schedule) continue;
                std::string file = path.filename().string();
                if (!mw_core::utf8::is_valid(file)) file.clear();
                for (const auto& def : *parsed->triggers.schedule)
                    if (wf::cron_due(def.cron, now)) due.push_back({repo.name, file, def.cron, branch, loaded->commit});
            }
        }
        return due;
    };
    auto due = co_await offload(work->transfers(), std::move(scan));

    auto marking = mark_fires(state, work, std::move(due), minute);
    auto fires = co_await std::move(marking);

    size_t started = 0;
    for (auto& f : fires) {
        TriggerRequest r;
        r.repo = f.repo;
        r.event = wf::ScheduleEvent{f.cron, f.branch};
        r.commit = f.commit;
        r.selector = f.file;
        auto runs = co_await start_workflows(state, std::move(r));
        if (!runs) continue;
        if (!runs->empty())
            mw_core::log::info(kWorkflowStartTarget, "schedule {} fired {} runs for {}", log_text(f.cron), runs->size(), log_text(f.repo));
        started += runs->size();
    }
    co_return started;
}

Task<void> fire_workflow_run_triggers(const SharedState& state, std::string job_id) {
    struct FollowUp {
        TriggerRequest request;
        std::string workflow;
        std::string conclusion;
    };
    std::vector<FollowUp> ups;
    {
        auto g = co_await state->write();
        const auto* job = g->compute_jobs->get(job_id);
        if (!job) co_return;
        const mw_core::PeerId owner = job->repo_owner;
        auto& store = g->workflow_runs->runs;
        std::vector<std::string> finished;
        for (const WorkflowRun* run : store.list())
            if (!run->triggers_fired &&
                std::find(run->job_ids.begin(), run->job_ids.end(), job_id) != run->job_ids.end() &&
                workflows::run_finished(*run, *g->compute_jobs))
                finished.push_back(run->id);
        for (const auto& id : finished) {
            WorkflowRun* run = store.get_mut(id);
            run->triggers_fired = true;
            const std::string conclusion = workflows::run_conclusion(*run, *g->compute_jobs);
            if (!find_repo(g->config, run->repo)) continue;
            if (run->chain_depth >= workflows::kMaxRunChainDepth) {
                mw_core::log::warn(kWorkflowStartTarget, "workflow_run {} ({}) is {} runs deep; its follow-ups are not started",
                                   log_text(run->workflow), conclusion, run->chain_depth);
                continue;
            }
            TriggerRequest r;
            r.repo = run->repo;
            r.event = wf::WorkflowRunEvent{run->workflow, run->file, conclusion, run->branch};
            r.commit = run->commit_sha;
            r.chain_depth = run->chain_depth + 1;
            r.owner = owner;
            ups.push_back({std::move(r), run->workflow, conclusion});
        }
    }
    for (auto& up : ups) {
        auto runs = co_await start_workflows(state, std::move(up.request));
        if (runs && !runs->empty())
            mw_core::log::info(kWorkflowStartTarget, "workflow_run {} ({}) fired {} follow-up runs", log_text(up.workflow), up.conclusion,
                               runs->size());
    }
}

Task<void> run_schedule_tick(SharedState state) {
    using namespace std::chrono_literals;
    auto pass = [state]() -> Task<void> { co_await fire_due_schedules(state, mw_core::time::UtcTime::now()); };
    auto loop = run_periodic(30s, std::move(pass), "schedule tick");
    co_await std::move(loop);
}

std::optional<std::string> waiting_reason(const ComputeJob& j, const AppState& s) {
    if (!j.status.is(mw_compute::job::JobStatus::Kind::Pending)) return std::nullopt;
    auto it = s.offer_rounds.waiting.find(j.id);
    if (it == s.offer_rounds.waiting.end()) return std::nullopt;
    return it->second;
}

// A node whose own worker is off hands its jobs to other workers, with every value they carry.
std::optional<std::string> remote_values_warning(const ComputeJob& j, const mw_core::config::Config& c) {
    if (c.compute && c.compute->worker_enabled) return std::nullopt;
    // The workflow file's name is set by the node itself, not a value of the user's.
    const auto env_values = std::ranges::count_if(
        j.config.env, [](const auto& e) { return e.first != "MARROWFEN_WORKFLOW_FILE"; });
    if (env_values == 0 && j.config.secrets.empty()) return std::nullopt;
    return fmt::format(
        "job carries {} env var(s) and {} secret(s) and may run on untrusted remote workers; values are visible "
        "to whoever runs the job",
        env_values, j.config.secrets.size());
}

std::string branch_sha_of(const std::filesystem::path& repo, std::string_view ref) {
    if (ref.starts_with('-')) return "HEAD";
    auto cmd = mw_core::process::git_command(repo, {"rev-parse", std::string(ref)}, kRefGitTimeout);
    auto out = mw_core::process::run(cmd);
    if (!out || !mw_core::utf8::is_valid(out->out)) return "HEAD";
    std::string sha(mw_transport::text::trim(out->out));
    return sha.empty() ? "HEAD" : sha;
}

}  // namespace marrowfen::api
