#include "mw_runner/step_report.hpp"

#include <fmt/core.h>

#include "mw_runner/job_script.hpp"
#include "mw_workflow/ifexpr.hpp"
#include "mw_workflow/ifexpr_shell.hpp"

namespace mw_compute::runner {
namespace {

using job::JobStep;
using job::RunCondition;

// What the script decided for a step before it ran.
enum class Built { Runs, AtRunTime, Skipped };

struct Decision {
    Built built = Built::AtRunTime;
    SkipReason reason = SkipReason::ConditionFalse;
    std::string detail;
};

Decision decide(const JobStep& step, const ifexpr::IfContext& ctx) {
    switch (step.condition.kind) {
        case RunCondition::Kind::Always: return {Built::Runs, {}, {}};
        case RunCondition::Kind::Success: return {Built::AtRunTime, SkipReason::ConditionFalse, "success()"};
        case RunCondition::Kind::Failure: return {Built::AtRunTime, SkipReason::ConditionFalse, "failure()"};
        case RunCondition::Kind::Cancelled: return {Built::Skipped, SkipReason::DecidedWhenBuilt, "cancelled()"};
        case RunCondition::Kind::Expr: break;
    }
    // The script builder's order of work: known values, folding, a shell test, else one evaluation.
    static const std::vector<std::string> known_roots = {"needs", "inputs", "matrix", "env", "marrowfen"};
    const std::string& written = step.condition.expr;
    const std::string folded = ifexpr::fold_constants(ifexpr::substitute_roots_quoted(written, ctx, known_roots, true));
    const std::string_view decided = ifexpr::trim(folded);
    if (decided == "false")
        return {Built::Skipped, ifexpr::is_valid(written) ? SkipReason::DecidedWhenBuilt : SkipReason::NotCompiled, written};
    if (decided == "true") return {Built::Runs, {}, {}};
    if (ifexpr::compile_shell_guard(folded)) return {Built::AtRunTime, SkipReason::ConditionFalse, written};
    if (ifexpr::eval(folded, ctx)) return {Built::Runs, {}, {}};
    return {Built::Skipped, SkipReason::NotCompiled, written};
}

// The action of a `uses:` step that has no runner here, from the text its script was made of.
std::optional<std::string> action_without_runner(std::string_view run) {
    constexpr std::string_view head = "echo 'external action ", tail = " has no marrowfen runner, skipping'";
    if (run.size() <= head.size() + tail.size() || !run.starts_with(head) || !run.ends_with(tail)) return std::nullopt;
    return std::string(run.substr(head.size(), run.size() - head.size() - tail.size()));
}

}  // namespace

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}


std::string_view skip_reason_code(SkipReason reason) {
    switch (reason) {
        case SkipReason::ConditionFalse: return "condition_false";
        case SkipReason::DecidedWhenBuilt: return "decided_when_built";
        case SkipReason::NotCompiled: return "not_compiled";
        case SkipReason::NoRunner: return "no_runner";
    }
    return "condition_false";
}

std::string skip_message(const SkippedStep& step) {
    switch (step.reason) {
        case SkipReason::ConditionFalse: return fmt::format("condition false when the job ran (if: {})", step.detail);
        case SkipReason::DecidedWhenBuilt:
            return fmt::format("condition false, decided when the script was built (if: {})", step.detail);
        case SkipReason::NotCompiled:
            return fmt::format("condition could not be compiled to a shell test; judged false when the script was built (if: {})",
                               step.detail);
        case SkipReason::NoRunner: return fmt::format("action {} has no runner here", step.detail);
    }
    return {};
}

std::vector<SkippedStep> skipped_steps(const std::vector<JobStep>& steps, const ifexpr::IfContext& ctx,
                                       std::string_view log) {
    const auto lines = lines_of(log);
    size_t cursor = 0;
    std::vector<SkippedStep> out;
    for (size_t i = 0; i < steps.size(); ++i) {
        const JobStep& step = steps[i];
        const std::string name = shown_step_name(step, i + 1);
        // The script prints every step's header; a skipped step's skip line follows it at once.
        const std::string header = fmt::format("=== {} ===", name);
        std::optional<bool> skipped_in_log;
        for (size_t k = cursor; k < lines.size(); ++k) {
            if (lines[k] != header) continue;
            cursor = k + 1;
            skipped_in_log = cursor < lines.size() && lines[cursor].starts_with("[marrowfen] skipping step " + name + " (if: ");
            break;
        }
        Decision d = decide(step, ctx);
        if (d.built == Built::Skipped) {
            out.push_back({i, name, d.reason, std::move(d.detail)});
        } else if (d.built == Built::AtRunTime && skipped_in_log.value_or(false)) {
            out.push_back({i, name, SkipReason::ConditionFalse, std::move(d.detail)});
        } else if (auto action = action_without_runner(step.run); action && skipped_in_log != true) {
            out.push_back({i, name, SkipReason::NoRunner, std::move(*action)});
        }
    }
    return out;
}

}  // namespace mw_compute::runner
