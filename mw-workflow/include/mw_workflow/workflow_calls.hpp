#pragma once
// Preparing a workflow's jobs for expansion: repository secrets, dispatch inputs, reusable
// workflow calls inlined as jobs and composite actions inlined as steps, with the permissions
// each level may hand down.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/workflow.hpp"
#include "mw_workflow/workflow_context.hpp"

namespace mw_compute::workflow {

// Reusable calls nest at most this many levels below the triggering workflow; composite actions
// stop once their depth, which starts at the call depth of their job, would pass it.
inline constexpr unsigned kMaxCallDepth = 8;
// Files (called workflows and actions) one triggering reads at most; calls fan out, so the depth
// limit alone does not bound the work.
inline constexpr size_t kMaxCallFiles = 256;

struct CompositeAction {
    std::vector<WorkflowStep> steps;  // never empty
    std::map<std::string, WorkflowCallInput> inputs;
};

// `label` is the `uses` text, for messages.
std::expected<CompositeAction, ContextError> parse_composite_action(std::string_view text, std::string_view label);

// The state shared by every level of one resolution.
struct CallScope {
    // Folders that `uses` paths must resolve inside (symbolic links followed). Empty: the
    // repository of the workflow file, the folder above "marrowfen/workflows" or
    // ".marrowfen/workflows" (else the file's own folder).
    std::vector<std::filesystem::path> roots{};
    std::vector<std::filesystem::path> chain{};  // files being resolved now, innermost last
    size_t files_read = 0;
    // Variables the job being inlined already sets: the steps' variables all end in the job's one
    // environment, so an input lifted for one use of an action never takes another use's name.
    std::set<std::string> lifted{};
};

// Declared dispatch inputs with the given values, defaults or empty text.
std::expected<ContextValues, ContextError> resolve_dispatch_inputs(const Workflow& workflow, const ContextValues& given);

// One level of calls: jobs that run steps get their composite steps and permissions; calling
// jobs are replaced by the jobs of the called workflow, ids prefixed with "<caller>/".
std::expected<std::map<std::string, WorkflowJob>, ContextError> resolve_calls(
    const std::map<std::string, WorkflowJob>& jobs, const std::optional<std::filesystem::path>& folder, unsigned depth,
    CallScope& scope, const std::optional<ContextValues>& inputs, const ContextValues& secrets, const Permissions& grant,
    const std::optional<Permissions>& cap);

std::expected<std::vector<WorkflowStep>, ContextError> inline_composite_steps(const std::vector<WorkflowStep>& steps,
                                                                              const std::optional<std::filesystem::path>& folder,
                                                                              unsigned depth, CallScope& scope);

// The workflow with its calls resolved (top-level permissions, depth 0, no cap).
std::expected<Workflow, ContextError> resolve_workflow_calls(const Workflow& workflow, const std::optional<ContextValues>& inputs,
                                                             const ContextValues& secrets, CallScope& scope);

// Repository secrets given to the jobs that run steps, dispatch inputs checked and substituted,
// then calls resolved.
std::expected<Workflow, ContextError> prepare_workflow(const Workflow& workflow, const ContextValues& repo_secrets,
                                                       const std::optional<ContextValues>& dispatch_inputs, CallScope& scope);

}  // namespace mw_compute::workflow
