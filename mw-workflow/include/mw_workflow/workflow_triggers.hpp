#pragma once
// The `on` section of a workflow file: which events start it, with their branch and tag
// filters, declared inputs, reusable-call definition and schedules.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mw_workflow/workflow_yaml.hpp"
#include "mw_core/time.hpp"

namespace mw_compute::workflow {

// Pattern lists, each possibly empty.
struct BranchFilter {
    std::vector<std::string> branches;
    std::vector<std::string> branches_ignore;
    std::vector<std::string> tags;
    std::vector<std::string> tags_ignore;
    bool operator==(const BranchFilter&) const = default;
};

struct WorkflowCallInput {
    bool required = false;
    std::optional<std::string> default_value;
    bool operator==(const WorkflowCallInput&) const = default;
};

struct WorkflowCallDef {
    std::map<std::string, WorkflowCallInput> inputs;
    std::map<std::string, bool> secrets;  // name -> required
    std::map<std::string, std::string> outputs;  // name -> expression text
    bool operator==(const WorkflowCallDef&) const = default;
};

struct WorkflowRunDef {
    std::vector<std::string> workflows;
    std::vector<std::string> types;
    BranchFilter filter;
    bool operator==(const WorkflowRunDef&) const = default;
};

struct ScheduleDef {
    std::string cron;  // trimmed, possibly empty
    bool operator==(const ScheduleDef&) const = default;
};

// What happened, as the trigger matcher reads it. Branch and tag names are short (main, v1).
struct PushEvent {
    std::string branch;
};
struct PullRequestEvent {
    std::string branch;
};
struct DispatchEvent {
    std::map<std::string, std::string> inputs;  // as the dispatcher gave them
};
struct TagEvent {
    std::string tag;
};
struct WorkflowRunEvent {
    std::string workflow;  // display name of the finished run
    std::string file;      // file name of its workflow file
    std::string conclusion;
    std::string branch;
};
struct ScheduleEvent {
    std::string cron;
    std::string branch;
};
using WorkflowEvent =
    std::variant<PushEvent, PullRequestEvent, DispatchEvent, TagEvent, WorkflowRunEvent, ScheduleEvent>;

// One optional definition per supported event; absent until declared.
struct WorkflowTriggers {
    std::optional<BranchFilter> push;
    std::optional<BranchFilter> pull_request;
    std::optional<std::map<std::string, WorkflowCallInput>> workflow_dispatch;
    std::optional<WorkflowCallDef> workflow_call;
    std::optional<WorkflowRunDef> workflow_run;
    std::optional<std::vector<ScheduleDef>> schedule;

    bool matches(const WorkflowEvent& event) const;
    bool operator==(const WorkflowTriggers&) const = default;
};

// Records the trigger `name` (compared exactly); unknown names are ignored. `node` is null when
// the trigger was named in a string or a sequence. Never fails.
void enable_trigger(WorkflowTriggers& triggers, std::string_view name, const YamlValue* node);

BranchFilter parse_branch_filter(const YamlValue* node);

// The `inputs` mapping of a trigger or action definition.
std::map<std::string, WorkflowCallInput> parse_input_specs(const YamlValue* node);

// Branch and tag patterns: "*" and "**" match all, "x/**" and "x/*" match below x, and other
// stars match any run of characters ("/" included).
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a five-field cron text is due in the minute of `instant` (UTC).
bool cron_due(std::string_view expression, const mw_core::time::UtcTime& instant);
bool cron_field_due(std::string_view field, uint32_t value, uint32_t maximum);

}  // namespace mw_compute::workflow
