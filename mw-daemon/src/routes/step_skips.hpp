#pragma once
// The steps a job left out, as the job and run views show them.
#include <nlohmann/json_fwd.hpp>

#include "mw_jobs/job.hpp"
#include "mw_jobs/result.hpp"

namespace marrowfen::api {

// Rows {"index", "step", "reason", "detail", "message"}, one per step that did not do its work;
// empty for a job without a result.
nlohmann::json skipped_steps_json(const mw_compute::job::ComputeJob& job, const mw_compute::result::JobResult* result);

// Rows {"index", "name", "status", "log", and "duration_ms" where the result tells it}, one per
// step: "success", "failure", "skipped" (with "reason" and "message"), "cancelled", or "pending"
// while the job has not ended. "log" is the step's part of the job's standard output, from its
// header line to the next step's, in whole lines.
nlohmann::json steps_json(const mw_compute::job::ComputeJob& job, const mw_compute::result::JobResult* result);

}  // namespace marrowfen::api
