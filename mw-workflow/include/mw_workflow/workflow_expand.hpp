#pragma once
// Job expansion: each job of a prepared workflow becomes one runnable job per matrix
// combination, with its shell steps, environment, image, services and permissions; and the
// dependency order in which the jobs are enqueued.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/job_config.hpp"
#include "mw_workflow/requirements.hpp"
#include "mw_workflow/workflow.hpp"
#include "mw_workflow/workflow_calls.hpp"

namespace mw_compute::workflow {

// Bounds on what one workflow file may expand into, so that a pushed file cannot exhaust the
// node: combinations of one job's matrix (before and after exclusions), jobs and steps in all.
inline constexpr size_t kMaxMatrixProduct = 4096;
inline constexpr size_t kMaxCombinations = 256;
inline constexpr size_t kMaxExpandedJobs = 1024;
inline constexpr size_t kMaxExpandedSteps = 65536;

// One concrete job of a workflow.
struct ExpandedJob {
    std::string workflow;                       // the workflow's name, possibly empty
    std::string id;                             // key, or "key-i" for one of several combinations
    std::string name;                           // display name with the combination's pairs
    std::map<std::string, std::string> matrix;  // axis -> value
    job::JobConfig config;                      // job_token left empty
    job::JobRequirements requirements;
    std::vector<std::string> needs;  // ids of expanded jobs
    std::optional<std::string> call_id;
    std::map<std::string, std::string> call_outputs;
    job::RunCondition condition;
    std::optional<std::string> matrix_group;  // the key when the job has two or more combinations
    bool fail_fast = true;
    std::string concurrency_group;  // empty: none
    bool cancel_in_progress = false;
    std::string environment;  // empty: none
    std::string environment_url;
    bool continue_on_error = false;
    uint32_t max_parallel = 0;  // 0: no limit
    Permissions permissions;
    bool operator==(const ExpandedJob&) const = default;
};

// All jobs, needs rewritten to expanded ids, sorted by id.
std::expected<std::vector<ExpandedJob>, ContextError> expand_workflow(const Workflow& workflow);

// The expansions of one job, in combination order; needs are still the job's need names.
std::expected<std::vector<ExpandedJob>, ContextError> expand_job(const Workflow& workflow, std::string_view key,
                                                                 const WorkflowJob& job);

// A copy in which every job comes after the jobs it needs; unknown needs, self needs and cycles
// are errors.
std::expected<std::vector<ExpandedJob>, ContextError> order_jobs(std::span<const ExpandedJob> jobs);

// The shell text of a built-in action step; other actions are skipped with a message.
std::string action_step_script(std::string_view uses, const std::map<std::string, std::string>& with);

// Calls resolved from the prepared workflow (see prepare_workflow), then expanded.
std::expected<std::vector<ExpandedJob>, ContextError> resolve_and_expand_with_scope(const Workflow& workflow,
                                                                                    const std::optional<ContextValues>& inputs,
                                                                                    const ContextValues& secrets,
                                                                                    CallScope& scope);

// The entry of run triggering: repository secrets, dispatch inputs (for a dispatch only), calls,
// expansion. `roots`: the folders `uses` paths may reach (the repository's working tree and the
// overlay of remote workflows); empty means the workflow's own repository.
std::expected<std::vector<ExpandedJob>, ContextError> resolve_and_expand_with_secrets(
    const Workflow& workflow, const ContextValues& secrets, const std::optional<ContextValues>& dispatch_inputs,
    const std::vector<std::filesystem::path>& roots = {});

}  // namespace mw_compute::workflow
