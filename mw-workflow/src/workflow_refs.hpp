#pragma once
// Expressions in a job's step text that expansion leaves as written: they reach the shell (or
// the job's environment) as literal "${{ … }}" text, where the shell reads them as a bad
// substitution. Reported as warnings when a workflow is read, never refused: a script may print
// such text on purpose.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/workflow_yaml.hpp"

namespace mw_compute::workflow {

struct Workflow;

// What a piece of step text gets substituted with.
struct StepTextScope {
    std::string job;  // the job's key, for messages
    // The keys of each of the job's matrix combinations (one empty set without a matrix).
    std::vector<std::set<std::string>> combinations{{}};
    std::set<std::string> needs;  // the job's `needs` names
    bool inputs = false;          // the text takes `inputs.*` (run and env of a dispatched or called workflow)
};

struct UnreadExpression {
    std::string why;      // why it stays as written
    std::string instead;  // what to write in its place; empty when there is no equivalent
};

// For the trimmed inside of one "${{ … }}": nothing when expansion replaces (or removes) it.
std::optional<UnreadExpression> unread_expression(std::string_view inner, const StepTextScope& scope);

// For a shell variable a ported script may read that no runner here sets ("GITHUB_OUTPUT"):
// what to write instead, or nothing when the name is not one of them.
std::optional<UnreadExpression> unset_ci_variable(std::string_view name);

// Every such expression and variable in the step text of `wf`'s jobs, as warnings
// "line 12: \"${{ github.sha }}\" in step 1 of job build is left as written: …; write … instead".
// `doc` and `text` are the document `wf` was parsed from, for the lines.
std::vector<std::string> unread_expression_warnings(const YamlValue& doc, std::string_view text, const Workflow& wf);

}  // namespace mw_compute::workflow
