#pragma once
// The steps a job left out, as the job and run views show them.
#include <nlohmann/json_fwd.hpp>

#include "mw_jobs/job.hpp"
#include "mw_jobs/result.hpp"

namespace marrowfen::api {

// Rows {"index", "step", "reason", "detail", "message"}, one per step that did not do its work;
// empty for a job without a result.
nlohmann::json skipped_steps_json(const mw_compute::job::ComputeJob& job, const mw_compute::result::JobResult* result);

}  // namespace marrowfen::api
