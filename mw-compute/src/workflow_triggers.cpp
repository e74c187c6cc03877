/*
 * Turns the nodes of a workflow's event section into WorkflowTriggers, one event per call of
 * enable_trigger. An event named without settings still gets a definition, with empty contents, so
 * a set optional means declared and not configured. Nodes of an unexpected shape are skipped or
 * read as empty instead of raising an error. The small parsers here are shared between several
 * events.
 */
#include "mw_compute/workflow_triggers.hpp"

#include "mw_core/identity.hpp"

namespace mw_compute::workflow {

namespace {
// A missing node or one of another kind counts as false, even if its text reads "true".
bool is_true(const YamlValue* v) { return v && v->kind == YamlValue::Kind::Bool && v->boolean; }
}  // namespace

BranchFilter parse_branch_filter(const YamlValue* node) {
    BranchFilter f;
    if (!node || !node->is_mapping()) return f;
    f.branches = yaml_string_list(node->get("branches"));
    f.branches_ignore = yaml_string_list(node->get("branches-ignore"));
    f.tags = yaml_string_list(node->get("tags"));
    f.tags_ignore = yaml_string_list(node->get("tags-ignore"));
    return f;
}

std::map<std::string, WorkflowCallInput> parse_input_specs(const YamlValue* node) {
    std::map<std::string, WorkflowCallInput> out;
    const YamlValue* inputs = node ? node->get("inputs") : nullptr;
    if (!inputs || !inputs->is_mapping()) return out;
    for (const auto& [k, v] : inputs->entries) {
        auto name = yaml_scalar_string(k);
        if (!name) continue;
        WorkflowCallInput in;
        // An input whose value is not a mapping is still declared, as not required and without a
        // default.
        if (v.is_mapping()) {
            in.required = is_true(v.get("required"));
            in.default_value = yaml_scalar_string(v.get("default"));
        }
        // If two keys yield the same name, the later one wins.
        out.insert_or_assign(std::move(*name), std::move(in));
    }
    return out;
}

// Calling this again for the same event replaces the earlier definition; the two are not merged.
void enable_trigger(WorkflowTriggers& t, std::string_view name, const YamlValue* node) {
    if (name == "push") {
        t.push = parse_branch_filter(node);
    } else if (name == "pull_request") {
        t.pull_request = parse_branch_filter(node);
    } else if (name == "workflow_dispatch") {
        t.workflow_dispatch = parse_input_specs(node);
    } else if (name == "workflow_call") {
        WorkflowCallDef def;
        if (node && node->is_mapping()) {
            def.inputs = parse_input_specs(node);
            if (const YamlValue* secrets = node->get("secrets"); secrets && secrets->is_mapping()) {
                // A secret is listed even without settings and is then not required; a key that
                // yields no scalar text is skipped.
                for (const auto& [k, v] : secrets->entries)
                    if (auto s = yaml_scalar_string(k))
                        def.secrets.insert_or_assign(std::move(*s), v.is_mapping() && is_true(v.get("required")));
            }
            def.outputs = parse_string_map(node->get("outputs"));
        }
        t.workflow_call = std::move(def);
    } else if (name == "workflow_run") {
        WorkflowRunDef def;
        if (node && node->is_mapping()) {
            def.workflows = yaml_string_list(node->get("workflows"));
            def.types = yaml_string_list(node->get("types"));
            // The filter lists sit beside workflows and types in the same mapping, hence the same
            // node.
            def.filter = parse_branch_filter(node);
        }
        t.workflow_run = std::move(def);
    } else if (name == "schedule") {
        std::vector<ScheduleDef> out;
        // An entry without a scalar cron is dropped, but a blank one is kept as an empty string
        // after trimming.
        auto add = [&](const YamlValue& entry) {
            if (!entry.is_mapping()) return;
            if (auto cron = yaml_scalar_string(entry.get("cron"))) out.push_back({mw_core::identity::trim(*cron)});
        };
        // Both a single mapping and a sequence of mappings are accepted.
        if (node && node->is_mapping()) add(*node);
        if (node && node->is_sequence())
            for (const auto& item : node->items) add(item);
        t.schedule = std::move(out);
    }
}

}  // namespace mw_compute::workflow
