#pragma once
// What a finished job's steps did not do, told from the rules its script was built by and the
// lines the script printed: a step skipped by its condition, when the job ran or already when the
// script was built, and a `uses:` step whose action has no runner here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/ifexpr_eval.hpp"
#include "mw_workflow/job_config.hpp"

namespace mw_compute::runner {

// Why a step did not do its work.
enum class SkipReason {
    ConditionFalse,    // its condition was false when the job ran
    DecidedWhenBuilt,  // its condition was known false when the script was built
    NotCompiled,       // its condition has no shell form; judged false once, when the script was built
    NoRunner,          // a `uses:` action that has no runner here
};

struct SkippedStep {
    size_t index = 0;     // 0-based, in the job's steps
    std::string name;     // as the job's log names it
    SkipReason reason = SkipReason::ConditionFalse;
    std::string detail;   // the condition as the script had it, or the action's name
    bool operator==(const SkippedStep&) const = default;
};

// "condition_false", "decided_when_built", "not_compiled", "no_runner".
std::string_view skip_reason_code(SkipReason reason);
// One line for people: "condition false when the job ran (if: …)", "action … has no runner here".
std::string skip_message(const SkippedStep& step);

// The lines of a text, without their "\n" or "\r\n" ends.
std::vector<std::string_view> lines_of(std::string_view text);

// The steps of a job that ran, with `ctx` the context its script was built with and `log` its
// standard output (or the tail of it). A step whose skip is decided only while the job runs is
// listed when the log shows its header followed by the skip line; a log cut before that step
// says nothing of it.
std::vector<SkippedStep> skipped_steps(const std::vector<job::JobStep>& steps, const ifexpr::IfContext& ctx,
                                       std::string_view log);

}  // namespace mw_compute::runner
