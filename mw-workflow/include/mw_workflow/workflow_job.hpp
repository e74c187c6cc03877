#pragma once
// One job of a workflow file and its steps, as written, with the grammar of `uses` targets and
// of call-output references.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mw_workflow/workflow_container.hpp"
#include "mw_workflow/workflow_permissions.hpp"
#include "mw_workflow/workflow_yaml.hpp"

namespace mw_compute::workflow {

// Runner labels: one label, or a list of one or more.
struct RunsOn {
    enum class Kind { Single, List };
    Kind kind = Kind::Single;
    std::vector<std::string> values{"ubuntu-latest"};

    static RunsOn single(std::string label) { return {Kind::Single, {std::move(label)}}; }
    static RunsOn list(std::vector<std::string> labels) { return {Kind::List, std::move(labels)}; }
    std::vector<std::string> labels() const { return values; }
    bool operator==(const RunsOn&) const = default;
};

// The jobs a job waits for.
struct Needs {
    enum class Kind { None, Single, List };
    Kind kind = Kind::None;
    std::vector<std::string> values;

    static Needs single(std::string id) { return {Kind::Single, {std::move(id)}}; }
    static Needs of_list(std::vector<std::string> ids) { return {Kind::List, std::move(ids)}; }
    std::vector<std::string> list() const { return values; }
    bool operator==(const Needs&) const = default;
};

struct WorkflowStrategy {
    // Axis name -> non-empty value list; a later axis with the same name replaces an earlier one.
    std::vector<std::pair<std::string, std::vector<std::string>>> matrix;
    std::vector<std::map<std::string, std::string>> include;
    std::vector<std::map<std::string, std::string>> exclude;
    std::optional<uint32_t> max_parallel;  // never 0
    bool fail_fast = true;
    bool operator==(const WorkflowStrategy&) const = default;
};

struct EnvironmentName {
    std::string name;
    bool operator==(const EnvironmentName&) const = default;
};
struct EnvironmentFull {
    std::string name;
    std::optional<std::string> url;
    bool operator==(const EnvironmentFull&) const = default;
};
using Environment = std::variant<EnvironmentName, EnvironmentFull>;

struct WorkflowStep {
    std::string name{};
    std::optional<std::string> run{};
    std::optional<std::string> uses{};
    std::map<std::string, std::string> with{};
    std::map<std::string, std::string> env{};
    std::optional<std::string> if_expr{};
    std::optional<std::string> working_directory{};
    std::optional<std::string> id{};
    std::optional<std::string> shell{};
    bool continue_on_error = false;
    bool operator==(const WorkflowStep&) const = default;
};

struct WorkflowJob {
    std::string name;
    RunsOn runs_on;
    Needs needs;
    WorkflowStrategy strategy;
    std::vector<WorkflowStep> steps;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> secrets;
    std::optional<std::string> docker_image;
    std::optional<std::string> if_expr;
    std::optional<std::string> uses;
    std::map<std::string, std::string> with;
    std::vector<std::string> artifacts;
    WorkflowDefaults defaults;
    std::optional<Concurrency> concurrency;
    std::optional<Environment> environment;
    std::map<std::string, std::string> outputs;
    std::map<std::string, WorkflowService> services;
    std::optional<std::string> called_from;  // set when a reusable call is resolved
    std::optional<JobContainer> container;
    std::map<std::string, std::string> call_outputs;  // likewise
    PermissionsDecl permissions;
    std::optional<Permissions> granted_permissions;  // likewise
    std::optional<uint64_t> timeout_minutes;
    std::optional<uint32_t> cpu;
    std::optional<uint64_t> ram_mb;
    std::optional<uint64_t> disk_mb;
    bool secrets_inherit = false;
    bool gpu = false;
    bool network = false;
    bool continue_on_error = false;
    bool operator==(const WorkflowJob&) const = default;
};

struct UsesLocal {
    std::string path;  // as written
    bool operator==(const UsesLocal&) const = default;
};
struct UsesRemote {
    std::string repo;
    std::string path;
    std::string ref;
    bool operator==(const UsesRemote&) const = default;
};
using UsesTarget = std::variant<UsesLocal, UsesRemote>;

std::expected<WorkflowJob, ContextError> parse_job(std::string_view id, const YamlValue& node);
std::expected<WorkflowStep, ContextError> parse_step(const YamlValue& node);

// Absent, a positive integer, or "job <id> has bad <key>: want a positive integer: <written>: <value>",
// where `written` is the key as the file spells it (`key` when empty).
std::expected<std::optional<uint64_t>, ContextError> parse_job_resource(const YamlValue* node, std::string_view job_id,
                                                                        std::string_view key, std::string_view written = {});
std::expected<std::optional<Environment>, ContextError> parse_environment(const YamlValue* node, std::string_view job_id);
std::expected<UsesTarget, ContextError> parse_uses_target(std::string_view text);

// (job id, output key) of "${{ jobs.<job>.outputs.<key> }}".
std::optional<std::pair<std::string, std::string>> parse_call_output_ref(std::string_view text);

// The `include` or `exclude` list of a matrix.
std::expected<std::vector<std::map<std::string, std::string>>, ContextError> parse_rule_list(const YamlValue* node,
                                                                                     std::string_view job_id,
                                                                                     std::string_view key);

}  // namespace mw_compute::workflow
