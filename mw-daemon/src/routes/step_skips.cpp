#include "routes/step_skips.hpp"

#include <nlohmann/json.hpp>

#include "mw_runner/job_script.hpp"
#include "mw_runner/step_report.hpp"
#include "market/compute_jobs.hpp"

namespace marrowfen::api {

nlohmann::json skipped_steps_json(const mw_compute::job::ComputeJob& job, const mw_compute::result::JobResult* result) {
    nlohmann::json rows = nlohmann::json::array();
    if (!result) return rows;
    namespace runner = mw_compute::runner;
    // The context the job's script was built with, as both runners build it.
    const auto ctx = runner::script_context(job.inputs, job.matrix, job.config.env);
    for (const auto& s : runner::skipped_steps(job.config.steps, ctx, result->stdout_tail)) {
        nlohmann::json row;
        row["index"] = s.index;
        row["step"] = shown_job_text(job, s.name);
        row["reason"] = std::string(runner::skip_reason_code(s.reason));
        row["detail"] = shown_job_text(job, s.detail);
        row["message"] = shown_job_text(job, runner::skip_message(s));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace marrowfen::api
