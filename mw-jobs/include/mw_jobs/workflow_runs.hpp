#pragma once
// Workflow runs: an event on a hosted repository (push, merge request, dispatch, schedule, end of
// another run) starts the workflows it triggers; each becomes signed compute jobs in the job store
// and one recorded run. Reruns repeat the failed part of a run as a new run.
//
// Triggering comes in two halves so that nothing slow happens under the state's write lock:
// `prepare_trigger` reads the workflow files of the commit out of git, resolves calls and expands
// the jobs (files and git only, no shared state); `build_trigger` turns the prepared workflows
// into signed jobs and runs (memory and signing only, no shared state); `commit_trigger` adds them
// to the stores, under the lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mw_workflow/workflows_remote.hpp"
#include "mw_jobs/job.hpp"
#include "mw_workflow/workflow.hpp"
#include "mw_workflow/workflow_expand.hpp"
#include "mw_workflow/workflow_triggers.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/time.hpp"

namespace marrowfen::workflows {

using mw_compute::job::ComputeJob;
using mw_compute::job::ComputeJobStore;
using mw_compute::workflow::ContextValues;
using mw_compute::workflow::ExpandedJob;
using mw_compute::workflow::WorkflowEvent;
using mw_core::Identity;
using mw_core::PeerId;
using mw_core::time::UtcTime;

// Runs started by workflow_run triggers, one after another, go at most this deep: a workflow that
// names itself (or two that name each other) would otherwise start runs without end.
inline constexpr uint32_t kMaxRunChainDepth = 3;

struct WorkflowRun {
    std::string id;
    std::string repo;
    std::string workflow;  // display name: the workflow's name, else its file name
    std::string file;      // file name of the workflow file
    std::string event;
    std::string branch;
    std::string commit_sha;
    std::vector<std::string> job_ids;  // in creation order
    std::optional<std::string> rerun_of;
    UtcTime created_at;
    bool triggers_fired = false;  // its follow-up workflows have been started
    // Finished runs that led to this one through workflow_run triggers; 0 for a run started by a
    // person, a push, a merge request or a schedule. A rerun keeps the depth of the run it repeats.
    uint32_t chain_depth = 0;
    // Why the workflow file started no job (it does not parse, a call or its needs are broken):
    // such a run has no jobs and counts as failed.
    std::optional<std::string> error;
    // What reading its file found that may not do what the author meant (unknown keys,
    // expressions left as written), and the file's place in the repository they are about.
    std::vector<std::string> warnings{};
    std::string source{};
    bool operator==(const WorkflowRun&) const = default;
};

// The runs of this node, in memory only.
class WorkflowRunStore {
public:
    void insert(WorkflowRun run);
    const WorkflowRun* get(std::string_view id) const;
    WorkflowRun* get_mut(std::string_view id);
    // Newest `created_at` first; equal times in no defined order.
    std::vector<const WorkflowRun*> list() const;
    std::vector<const WorkflowRun*> for_repo(std::string_view repo) const;
    size_t size() const { return runs_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, WorkflowRun, Hash, std::equal_to<>> runs_;
};

// Job counts of a run, read from the job store at the time of asking. Ids the store no longer
// knows count as pending.
struct RunSummary {
    uint64_t total = 0;
    uint64_t completed = 0;
    uint64_t failed = 0;  // failed or disputed
    uint64_t running = 0;  // matched, verifying or running
    uint64_t pending = 0;
    uint64_t blocked = 0;
    uint64_t cancelled = 0;  // stopped by a person or a concurrency group: no failure of the work
    static RunSummary of(const WorkflowRun& run, const ComputeJobStore& jobs);
    bool operator==(const RunSummary&) const = default;
};

// Every job of the run is in the store and has finished.
bool run_finished(const WorkflowRun& run, const ComputeJobStore& jobs);
// "failure" when a job failed or was disputed, else "cancelled" when one was cancelled, else
// "success".
std::string run_conclusion(const WorkflowRun& run, const ComputeJobStore& jobs);

// ("push", branch), ("pull_request", branch), ("workflow_dispatch", ""), ("tag", tag),
// ("workflow_run", branch), ("schedule", branch).
std::pair<std::string, std::string> event_name_branch(const WorkflowEvent& event);

// The values of the "marrowfen" root for one run.
ContextValues run_context(const WorkflowEvent& event, std::string_view commit, std::string_view repo,
                          std::string_view workflow, std::string_view run_id);

// Jobs that have not finished, kept per repository and in all: an event that would go past either
// bound starts nothing, so a flood of schedules or dispatches cannot fill the node's memory.
inline constexpr size_t kMaxPendingJobsPerRepo = 2048;
inline constexpr size_t kMaxPendingJobs = 4096;

struct PendingJobs {
    size_t repo = 0;   // of the repository the event is for
    size_t total = 0;  // of every repository, and the jobs of other nodes
};
PendingJobs count_pending_jobs(const ComputeJobStore& store, std::string_view repo);
// Whether `more` new jobs of `repo` fit beside those pending; fails with the refusal's text.
std::expected<void, std::string> pending_jobs_fit(const PendingJobs& pending, size_t more, std::string_view repo);

// What the caller decides for every job a trigger creates.
struct TriggerSettings {
    uint64_t max_payment_sats = 0;
    std::string preferred_chain = "credit";
    bool verify = false;
    std::vector<std::string> protected_environments;
    ContextValues secrets;
    RepoDirs repo_dirs;  // every hosted repository: name -> folder
    // The jobs already pending when the event came; expansion stops once the new ones would not fit.
    PendingJobs pending;
};

struct TriggerInput {
    PeerId owner;
    std::string repo;
    std::filesystem::path folder;  // the repository's folder
    WorkflowEvent event;
    std::string commit;  // the commit the jobs run on, as the caller gives it
    std::optional<std::string> selector;  // only the workflow with this name or file name
    TriggerSettings settings;
    uint32_t chain_depth = 0;
};

// One workflow that the event starts, expanded and in dependency order.
struct PreparedWorkflow {
    std::string display;
    std::string file;
    std::vector<ExpandedJob> jobs;
    // The file as found in the commit ("marrowfen/workflows/ci.yml"), for the jobs' messages.
    std::string source{};
    std::vector<std::string> warnings{};  // the file's, as its reader gave them
};

// A workflow file the event would have read but that could not start.
struct WorkflowProblem {
    std::string file;
    std::string error;
};

struct PreparedTrigger {
    TriggerInput input;
    std::vector<PreparedWorkflow> workflows;
    // Each becomes a failed run without jobs, so the run list shows why nothing ran.
    std::vector<WorkflowProblem> problems;
    // Set when the event's jobs would go past a bound on pending jobs; `workflows` is then empty.
    std::optional<std::string> refused;
};

// The signed jobs and the run of one prepared workflow, not yet in any store.
struct BuiltWorkflow {
    WorkflowRun run;
    std::vector<ComputeJob> jobs;
    std::vector<std::string> cancel_groups;  // concurrency groups whose earlier jobs it cancels
};
struct BuiltTrigger {
    std::vector<BuiltWorkflow> workflows;
    size_t job_count() const;
};

// The workflow files of one commit of a repository, parsed, in file order; paths are shown as
// below the repository's folder. `commit` is the full id that was read.
struct CommitWorkflows {
    std::string commit;
    std::vector<std::pair<std::filesystem::path, std::expected<mw_compute::workflow::Workflow, mw_core::ContextError>>> entries;
};
// `rev` names the commit (an id, a branch, "HEAD"); nothing when the repository has no such
// commit or its files cannot be read (logged).
std::optional<CommitWorkflows> load_commit_workflows(const std::filesystem::path& folder, std::string_view rev);

// Reads the workflow files of the commit (the repository's HEAD when the commit is not in it),
// keeps those the event and selector start, resolves their calls and expands them. Every failure
// is logged and skips one workflow. Touches no shared state.
PreparedTrigger prepare_trigger(TriggerInput input);

// Creates the signed jobs of each prepared workflow and its run. `now_secs` dates the job tokens'
// expiry. Touches no shared state.
BuiltTrigger build_trigger(const Identity& identity, const PreparedTrigger& prepared, uint64_t now_secs);

// Adds the built jobs to the job store and records the runs, in order.
std::vector<WorkflowRun> commit_trigger(ComputeJobStore& jobs, WorkflowRunStore& runs, BuiltTrigger built);

// Both of the last two at once.
std::vector<WorkflowRun> record_trigger(ComputeJobStore& jobs, WorkflowRunStore& runs, const Identity& identity,
                                        const PreparedTrigger& prepared, uint64_t now_secs);

// Both halves at once.
std::vector<WorkflowRun> trigger_workflows(ComputeJobStore& jobs, WorkflowRunStore& runs, const Identity& identity,
                                           TriggerInput input);

// A new run repeating the failed and disputed jobs of `run_id` and the cancelled jobs that need
// them; nothing when the run is unknown or has no such job.
std::optional<WorkflowRun> rerun_failed_jobs(ComputeJobStore& jobs, WorkflowRunStore& runs, const Identity& identity,
                                             std::string_view run_id, uint64_t now_secs);

// now + timeout + 300 s, saturating.
uint64_t job_token_expiry(uint64_t now_secs, uint64_t timeout_secs);

// Unix seconds now, 0 before 1970.
uint64_t unix_now_secs();

}  // namespace marrowfen::workflows
