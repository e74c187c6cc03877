/*
 * Stores workflow runs by id and works out their state from their jobs. A run keeps only the ids
 * of its jobs; the summary, the finished check and the conclusion look each one up in the job
 * store at the time of the call, so they follow the jobs without any update to the run. The rest
 * turns an event into the names and refs a run's expressions can use, and computes when a job's
 * token expires.
 */
#include <algorithm>
#include <chrono>

#include "mw_jobs/workflow_runs.hpp"

namespace marrowfen::workflows {

using mw_compute::job::JobStatus;
using Kind = JobStatus::Kind;

namespace {

// The pointers lead into the store's map. Runs created at the same instant keep the map's order.
template <class Keep>
std::vector<const WorkflowRun*> newest_first(const auto& runs, Keep&& keep) {
    std::vector<const WorkflowRun*> out;
    for (const auto& [id, run] : runs)
        if (keep(run)) out.push_back(&run);
    std::stable_sort(out.begin(), out.end(),
                     [](const WorkflowRun* a, const WorkflowRun* b) { return a->created_at > b->created_at; });
    return out;
}

}  // namespace

void WorkflowRunStore::insert(WorkflowRun run) {
    // Copied, since the run is moved in the same call. A run with the same id is replaced.
    std::string id = run.id;
    runs_.insert_or_assign(std::move(id), std::move(run));
}

const WorkflowRun* WorkflowRunStore::get(std::string_view id) const {
    auto it = runs_.find(id);
    return it == runs_.end() ? nullptr : &it->second;
}

// The map's key is a separate copy of the id, so a caller must not change the run's id through
// this pointer.
WorkflowRun* WorkflowRunStore::get_mut(std::string_view id) {
    auto it = runs_.find(id);
    return it == runs_.end() ? nullptr : &it->second;
}

std::vector<const WorkflowRun*> WorkflowRunStore::list() const {
    return newest_first(runs_, [](const WorkflowRun&) { return true; });
}

std::vector<const WorkflowRun*> WorkflowRunStore::for_repo(std::string_view repo) const {
    return newest_first(runs_, [&](const WorkflowRun& r) { return r.repo == repo; });
}

// A job the store lacks counts as pending, so it still shows up in the counts.
RunSummary RunSummary::of(const WorkflowRun& run, const ComputeJobStore& jobs) {
    RunSummary s;
    s.total = run.job_ids.size();
    for (const auto& id : run.job_ids) {
        const ComputeJob* job = jobs.get(id);
        if (!job) {
            ++s.pending;
            continue;
        }
        switch (job->status.kind()) {
            case Kind::Completed: ++s.completed; break;
            case Kind::Failed:
            case Kind::Disputed: ++s.failed; break;
            case Kind::Cancelled: ++s.cancelled; break;
            case Kind::Matched:
            case Kind::Verifying:
            case Kind::Running: ++s.running; break;
            case Kind::Pending: ++s.pending; break;
            case Kind::Blocked: ++s.blocked; break;
        }
    }
    return s;
}

// A missing job keeps the run unfinished, while a run without jobs counts as finished at once.
bool run_finished(const WorkflowRun& run, const ComputeJobStore& jobs) {
    return std::all_of(run.job_ids.begin(), run.job_ids.end(), [&](const std::string& id) {
        const ComputeJob* job = jobs.get(id);
        return job && job->status.finished();
    });
}

std::string run_conclusion(const WorkflowRun& run, const ComputeJobStore& jobs) {
    // Comes first because a run that could not start has no jobs, and the loop below would call it
    // a success.
    if (run.error) return "failure";
    std::string out = "success";
    for (const auto& id : run.job_ids) {
        const ComputeJob* job = jobs.get(id);
        if (!job) continue;
        // A failure settles the result, while a cancelled job is only noted because a later
        // failure outranks it: cancelled then failed gives "failure". Jobs still running are
        // passed over, so the answer is final only once run_finished holds.
        if (job->status.is(Kind::Failed) || job->status.is(Kind::Disputed)) return "failure";
        if (job->status.is(Kind::Cancelled)) out = "cancelled";
    }
    return out;
}

// The second value is the tag for a tag event and empty for a dispatch, which names no branch.
std::pair<std::string, std::string> event_name_branch(const WorkflowEvent& event) {
    using namespace mw_compute::workflow;
    return std::visit(
        [](const auto& e) -> std::pair<std::string, std::string> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, PushEvent>) return {"push", e.branch};
            else if constexpr (std::is_same_v<E, PullRequestEvent>) return {"pull_request", e.branch};
            else if constexpr (std::is_same_v<E, DispatchEvent>) return {"workflow_dispatch", ""};
            else if constexpr (std::is_same_v<E, TagEvent>) return {"tag", e.tag};
            else if constexpr (std::is_same_v<E, WorkflowRunEvent>) return {"workflow_run", e.branch};
            else return {"schedule", e.branch};
        },
        event);
}

ContextValues run_context(const WorkflowEvent& event, std::string_view commit, std::string_view repo,
                          std::string_view workflow, std::string_view run_id) {
    using namespace mw_compute::workflow;
    auto [name, branch] = event_name_branch(event);
    const bool tag = std::holds_alternative<TagEvent>(event);
    // Only ref and ref_name fall back to main; head_ref stays empty. A push to dev gives
    // refs/heads/dev, the tag v1 gives refs/tags/v1, and a dispatch gives refs/heads/main.
    const std::string short_ref = tag ? branch : (branch.empty() ? std::string("main") : branch);
    ContextValues c;
    c["event_name"] = name;
    c["ref"] = (tag ? "refs/tags/" : "refs/heads/") + short_ref;
    c["ref_name"] = short_ref;
    c["sha"] = std::string(commit);
    c["repository"] = std::string(repo);
    c["workflow"] = std::string(workflow);
    c["run_id"] = std::string(run_id);
    c["head_ref"] = tag ? std::string() : branch;
    c["base_ref"] = "";
    if (const auto* wr = std::get_if<WorkflowRunEvent>(&event)) {
        c["workflow_run_workflow"] = wr->workflow;
        c["workflow_run_conclusion"] = wr->conclusion;
    }
    if (const auto* s = std::get_if<ScheduleEvent>(&event)) c["schedule"] = s->cron;
    return c;
}

uint64_t job_token_expiry(uint64_t now_secs, uint64_t timeout_secs) {
    constexpr uint64_t kMax = UINT64_MAX;
    // Both additions stop at the maximum, as a wrapped sum would be a small number and so a time
    // long past. A start of 1000 with a timeout of 3600 gives 4900, which is 300 seconds more than
    // the job may take.
    uint64_t t = now_secs > kMax - timeout_secs ? kMax : now_secs + timeout_secs;
    return t > kMax - 300 ? kMax : t + 300;
}

uint64_t unix_now_secs() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A clock set before 1970 gives 0 rather than a huge unsigned number.
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace marrowfen::workflows
