#pragma once
// Starting workflows in the daemon. Every start takes three steps so that nothing slow runs under
// the state's write lock: the settings are gathered under a read guard; the secrets are read and
// the workflow files of the commit read, resolved and expanded on the transfer pool; the jobs and
// runs are recorded under the write guard.
// Also the two notes of a job's views: why it still waits, and that its values go to other
// nodes' workers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mw_daemon/http/router.hpp"
#include "mw_core/config.hpp"
#include "mw_jobs/job.hpp"
#include "mw_jobs/workflow_runs.hpp"
#include "mw_core/time.hpp"

namespace marrowfen::api {

struct AppState;

struct TriggerRequest {
    std::string repo;  // a configured repository; any other starts nothing
    workflows::WorkflowEvent event;
    std::optional<std::string> commit;  // none: the repository's HEAD commit, else "HEAD"
    // Instead of `commit`: what this ref names in that folder, else "HEAD" (a merge request's
    // source branch). Resolved with no lock held.
    std::optional<std::pair<std::filesystem::path, std::string>> commit_of;
    std::optional<std::string> selector;
    uint64_t max_payment_sats = 0;
    std::string preferred_chain = "credit";
    uint32_t chain_depth = 0;
    // Takes the owner from here instead of the configured repository (runs that follow a run).
    std::optional<mw_core::PeerId> owner;
};

// The runs started, or why none was: the jobs would go past a bound on pending jobs (logged).
Task<std::expected<std::vector<workflows::WorkflowRun>, std::string>> start_workflows(const SharedState& state,
                                                                                     TriggerRequest request);

// Starts the workflows whose schedule is due in the minute of `now`, each schedule at most once
// per minute, also across restarts. Gives the number of runs started.
Task<size_t> fire_due_schedules(const SharedState& state, mw_core::time::UtcTime now);

// After the end of job `job_id` is recorded: every run holding it that has now finished, and has
// not fired yet, starts the workflows that wait for it. Takes the state's locks itself, so the
// caller holds none.
Task<void> fire_workflow_run_triggers(const SharedState& state, std::string job_id);

// The warning of a job that carries environment values or secrets while this node has no worker
// of its own, so that other nodes' workers run it and see them; none otherwise. The compute
// submission answers with it, and workflow jobs carry it into their views and the log.
std::optional<std::string> remote_values_warning(const mw_compute::job::ComputeJob& job,
                                                 const mw_core::config::Config& config);

// Why a pending job is still waiting for a worker, as the worker or submitter loop last found it;
// none once it left pending or when no loop gave a reason.
std::optional<std::string> waiting_reason(const mw_compute::job::ComputeJob& job, const AppState& state);

// The schedule tick: every 30 s, with the clock's time.
Task<void> run_schedule_tick(SharedState state);

// The commit id of a branch, or "HEAD" when anything goes wrong.
std::string branch_sha_of(const std::filesystem::path& repo, std::string_view ref);

}  // namespace marrowfen::api
