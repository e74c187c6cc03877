#pragma once
// The `on` section of a workflow file: which events start it, with their branch and tag
// filters, declared inputs, reusable-call definition and schedules.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_compute/workflow_yaml.hpp"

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

// One optional definition per supported event; absent until declared.
struct WorkflowTriggers {
    std::optional<BranchFilter> push;
    std::optional<BranchFilter> pull_request;
    std::optional<std::map<std::string, WorkflowCallInput>> workflow_dispatch;
    std::optional<WorkflowCallDef> workflow_call;
    std::optional<WorkflowRunDef> workflow_run;
    std::optional<std::vector<ScheduleDef>> schedule;
    bool operator==(const WorkflowTriggers&) const = default;
};

// Records the trigger `name` (compared exactly); unknown names are ignored. `node` is null when
// the trigger was named in a string or a sequence. Never fails.
void enable_trigger(WorkflowTriggers& triggers, std::string_view name, const YamlValue* node);

BranchFilter parse_branch_filter(const YamlValue* node);

// The `inputs` mapping of a trigger or action definition.
std::map<std::string, WorkflowCallInput> parse_input_specs(const YamlValue* node);

}  // namespace mw_compute::workflow
