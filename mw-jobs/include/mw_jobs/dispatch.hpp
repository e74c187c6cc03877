#pragma once
// Scheduling rules of the job store: which job a node may claim next, the limits of concurrency
// groups and matrices, approvals, stale matches, and what happens in the store when jobs finish
// (results, fail-fast, group cancellation, release of waiting jobs with their needs' outputs).
// Nothing here does input or output, waits or fails; the caller holds the application state's
// lock for the whole call (the write lock for every function that takes a mutable store).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mw_workflow/ifexpr_eval.hpp"
#include "mw_jobs/job.hpp"
#include "mw_jobs/result.hpp"

namespace mw_compute::dispatch {

using job::ComputeJob;
using job::ComputeJobStore;
using job::JobRequirements;
using mw_core::PeerId;
using mw_core::time::UtcTime;
using result::JobResult;
using result::JobResultStore;

// What this node offers to the jobs it runs.
struct WorkerCapacity {
    uint32_t cpu_cores = 0;
    uint64_t ram_mb = 0;
    uint64_t disk_mb = 0;
    bool gpu = false;
    bool network = false;
    bool docker = false;  // execution mode docker; false for local
    bool operator==(const WorkerCapacity&) const = default;
};

// The caller's own test of a job (the worker loop: is its repository at hand).
using Runnable = std::function<bool(const ComputeJob&)>;

// The worker covers the job: enough cores, memory and disk, a GPU and network where asked.
bool caps_match(const WorkerCapacity& worker, const JobRequirements& job);

// One requirement of a job that a worker does not cover; for a GPU or network, needed is 1 and
// offered 0.
struct CapShortfall {
    enum class Cap { Cpu, Ram, Disk, Gpu, Network };
    Cap cap;
    uint64_t needed = 0;
    uint64_t offered = 0;
    bool operator==(const CapShortfall&) const = default;
};
// Every requirement the worker does not cover, in the order cores, memory, disk, GPU, network;
// empty exactly when caps_match holds.
std::vector<CapShortfall> cap_shortfalls(const WorkerCapacity& worker, const JobRequirements& job);
// "needs 4096 MB RAM; worker <worker> offers at most 2048 MB RAM", several joined with " and ".
std::string describe_shortfalls(std::span<const CapShortfall> misses, std::string_view worker);

// A job that has a container section or services can only run under Docker.
bool needs_docker(const ComputeJob& job);

// The pending jobs this worker may claim now, unsorted.
std::vector<const ComputeJob*> selectable(const ComputeJobStore& store, const WorkerCapacity& worker,
                                          const Runnable& runnable);
// The oldest selectable job (then by job key, then id) marked running for `worker_id` at `now`,
// returned as a copy; none when no job is selectable.
std::optional<ComputeJob> claim_next_job(ComputeJobStore& store, const WorkerCapacity& worker, const PeerId& worker_id,
                                         const Runnable& runnable, UtcTime now = UtcTime::now());
// Jobs whose status is running, whoever runs them.
size_t running_count(const ComputeJobStore& store);
// Another job of the non-empty group is in flight.
bool group_occupied(const ComputeJobStore& store, std::string_view group, std::string_view job_id);
// The job's matrix already has max_parallel siblings in flight.
bool matrix_saturated(const ComputeJobStore& store, const ComputeJob& job);
// Clears the job's wait for environment approval; false when it was not waiting or is unknown.
bool approve_job(ComputeJobStore& store, std::string_view id);
// Matched jobs whose match is more than `max_age_secs` whole seconds old go back to pending.
std::vector<std::string> requeue_stale_matches(ComputeJobStore& store, uint64_t max_age_secs,
                                               UtcTime now = UtcTime::now());
// The same with each job's own limit.
std::vector<std::string> requeue_stale_matches(ComputeJobStore& store,
                                               const std::function<uint64_t(const ComputeJob&)>& max_age_secs,
                                               UtcTime now = UtcTime::now());
// How long a worker may hold a job before it counts as gone: `floor_secs`, or the job's own time
// limit (3600 s when it sets none) and a margin for the fetch and the report when that is longer,
// so that a healthy long job is never taken back while it runs.
inline constexpr uint64_t kGhostMarginSecs = 600;
inline constexpr uint64_t kDefaultJobTimeoutSecs = 3600;
uint64_t ghost_limit_secs(const ComputeJob& job, uint64_t floor_secs);
// Whole seconds from `from` to `to`, truncated toward zero.
int64_t whole_seconds(UtcTime from, UtcTime to);
// The longest run a submitter books for a worker's result: the time it saw pass from the offer
// to the result (rounded up to the millisecond) and the job's own time limit (3600 s when it sets
// none), whichever is shorter. The run time in a result is the worker's word alone.
uint64_t observed_run_ms(const ComputeJob& job, UtcTime offered, UtcTime now);

// May this job be offered to a remote worker: pending, or verifying without a second worker, and
// not waiting for a user's approval of its environment.
bool offerable(const ComputeJob& job);
// A remote worker accepted the job: a pending job becomes matched to it, a verifying one takes it
// as its second worker. A job in any other state keeps it (cancelled or taken up meanwhile);
// gives whether the match was recorded.
bool record_match(ComputeJob& job, const PeerId& worker, UtcTime now);

// One job that a cancellation took from its state, and the worker to tell, if any.
struct CancelEntry {
    std::string job_id;
    bool had_worker = false;
    PeerId worker;  // meaningful only when had_worker
    bool operator==(const CancelEntry&) const = default;
};

// Stores the result and completes its job; false for an unknown job, whose result is dropped.
// A job a user cancelled stays cancelled: the result is kept, the status is not touched, and
// the answer is false.
bool complete_job(ComputeJobStore& jobs, JobResultStore& results, JobResult result);
// Fail-fast alone: when the job's matrix fails fast, its siblings that have not started running
// are cancelled.
std::vector<CancelEntry> cancel_matrix_siblings(ComputeJobStore& jobs, std::string_view job_id);
// Fails the job with `reason`, then applies fail-fast. A job a user cancelled stays cancelled and
// nothing else changes.
std::vector<CancelEntry> fail_job_fail_fast(ComputeJobStore& jobs, std::string_view job_id, std::string reason);
// Cancels the group's jobs outside `keep` that have not started running.
std::vector<CancelEntry> cancel_group_jobs(ComputeJobStore& jobs, std::string_view group,
                                           const std::set<std::string, std::less<>>& keep);

struct Unblocked {
    std::vector<std::string> released;
    std::vector<std::string> failed;
    std::vector<std::string> cancelled;
    bool operator==(const Unblocked&) const = default;
};
// Moves every blocked job whose needs have all finished to pending (with the needs' outputs
// written into its steps, environment and secrets), failed or cancelled, by its condition.
Unblocked unblock_ready_jobs(ComputeJobStore& jobs, const JobResultStore& results);

// The context of a job's `if:` expressions once its needs have finished.
ifexpr::IfContext job_if_context(const ComputeJobStore& jobs, const JobResultStore& results,
                                 const std::vector<std::string>& needs, std::string_view job_id);

// (name, outputs) of the jobs waited for, by job key or call key.
using NeedsOutputs = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;
// Replaces "${{ needs.<name>.outputs.<key> }}" references to listed needs by their values; a
// reference to a listed need's missing output becomes empty.
std::string substitute_needs(std::string_view text, const NeedsOutputs& needs);
// The outputs a reusable-workflow call job publishes, resolved from the called jobs' results.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> resolve_call_outputs(
    const ComputeJobStore& jobs, const JobResultStore& results, const ComputeJob& job);
// The same, with the called jobs taken from `scope` (the dependant's needs, so the jobs of its own
// run) when any of them is one; the whole store otherwise.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> resolve_call_outputs(
    const ComputeJobStore& jobs, const JobResultStore& results, const ComputeJob& job,
    std::span<const std::string> scope);

// The configuration a job leaves this node with: its step conditions settled against its inputs,
// matrix values and env, so a worker that builds the script without them decides each step as
// this node's worker does.
job::JobConfig settled_config(const ComputeJob& job);

// Drops long-finished jobs and their results (see ComputeJobStore::prune_finished).
std::vector<std::string> prune_finished_jobs(ComputeJobStore& jobs, JobResultStore& results, UtcTime now,
                                             const job::JobRetention& retention = {});

}  // namespace mw_compute::dispatch
