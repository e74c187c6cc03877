#include "mw_workflow/workflow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "mw_workflow/ifexpr_eval.hpp"
#include "workflow_refs.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/utf8.hpp"

namespace mw_compute::workflow {

namespace fs = std::filesystem;

namespace {

std::unexpected<ContextError> fail(std::string msg) { return std::unexpected(ContextError(std::move(msg))); }

// Unique step ids, and every step the job's conditions and outputs read must be one of them.
std::expected<void, ContextError> check_step_ids(std::string_view id, const WorkflowJob& job) {
    std::set<std::string> ids;
    for (const auto& step : job.steps)
        if (step.id && !ids.insert(*step.id).second)
            return fail(fmt::format("job {} has duplicate step id {}", id, quote_text(*step.id)));
    std::vector<std::string_view> texts;
    if (job.if_expr) texts.push_back(*job.if_expr);
    for (const auto& step : job.steps)
        if (step.if_expr) texts.push_back(*step.if_expr);
    for (const auto& [_, value] : job.outputs) texts.push_back(value);
    for (auto text : texts)
        for (const auto& ref : ifexpr::steps_refs(text))
            if (!ids.contains(ref)) return fail(fmt::format("job {} references unknown step {}", id, quote_text(ref)));
    return {};
}

constexpr std::string_view kWorkflowKeys[] = {"name", "on", "jobs", "concurrency", "defaults", "env", "permissions"};
constexpr std::string_view kJobKeys[] = {
    "name",    "runs-on",  "needs",       "if",        "steps",       "env",        "services",    "container",
    "strategy", "timeout-minutes", "outputs", "uses",   "with",        "secrets",    "environment", "concurrency",
    "permissions", "defaults", "continue-on-error", "cpu", "ram-mb", "ram_mb",    "disk-mb",     "disk_mb",
    "gpu",     "network",  "artifacts",   "docker-image", "docker_image"};
constexpr std::string_view kStepKeys[] = {"name", "id",  "run", "uses", "with", "env", "if", "shell", "working-directory",
                                          "continue-on-error"};

template <size_t N>
void unknown_keys(const YamlValue& node, const std::string_view (&known)[N], std::string_view where,
                  std::vector<std::string>& out) {
    if (!node.is_mapping()) return;
    for (const auto& [k, _] : node.entries) {
        // `on` as YAML 1.1 writes it.
        if (k.kind == YamlValue::Kind::Bool && k.boolean && where.empty()) continue;
        auto key = yaml_scalar_string(k);
        if (!key || std::find(std::begin(known), std::end(known), *key) != std::end(known)) continue;
        out.push_back(fmt::format("{}unknown key {}{}{}, ignored", k.line ? fmt::format("line {}: ", k.line) : "",
                                  quote_text(*key), where.empty() ? "" : " in ", where));
    }
}

std::vector<std::string> workflow_key_warnings(const YamlValue& doc) {
    std::vector<std::string> out;
    unknown_keys(doc, kWorkflowKeys, "", out);
    const YamlValue* jobs = doc.get("jobs");
    if (!jobs || !jobs->is_mapping()) return out;
    for (const auto& [k, job] : jobs->entries) {
        const std::string id = yaml_scalar_string(k).value_or("?");
        unknown_keys(job, kJobKeys, fmt::format("job {}", id), out);
        const YamlValue* steps = job.get("steps");
        if (!steps || !steps->is_sequence()) continue;
        for (size_t i = 0; i < steps->items.size(); ++i)
            unknown_keys(steps->items[i], kStepKeys, fmt::format("step {} of job {}", i + 1, id), out);
    }
    return out;
}

}  // namespace

std::vector<fs::path> workflow_files_in(const fs::path& worktree) {
    std::vector<fs::path> out;
    for (auto dir : kWorkflowDirs) {
        std::error_code ec;
        fs::directory_iterator it(worktree / dir, ec), end;
        std::vector<fs::path> found;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            std::string name = p.filename().string();
            if (!mw_core::utf8::is_valid(name)) continue;
            std::string ext = p.extension().string();
            if (ext == ".yml" || ext == ".yaml") found.push_back(p);
        }
        std::sort(found.begin(), found.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

std::vector<std::pair<fs::path, std::expected<Workflow, ContextError>>> load_workflows(const fs::path& worktree) {
    std::vector<std::pair<fs::path, std::expected<Workflow, ContextError>>> out;
    for (auto& path : workflow_files_in(worktree)) {
        // Errors name the file by its path in the repository: the tree may be a temporary copy.
        auto wf = parse_workflow_file(path, path.lexically_relative(worktree));
        out.emplace_back(std::move(path), std::move(wf));
    }
    return out;
}

std::expected<Workflow, ContextError> parse_workflow_file(const fs::path& path) { return parse_workflow_file(path, path); }

std::expected<Workflow, ContextError> parse_workflow_file(const fs::path& path, const fs::path& shown) {
    auto text = mw_core::fs::read_file(path);
    const std::string context = fmt::format("read {}", (shown.empty() ? path : shown).string());
    if (!text) return std::unexpected(ContextError(mw_core::fs::describe(text.error())).context(context));
    if (!mw_core::utf8::is_valid(*text))
        return std::unexpected(ContextError("stream did not contain valid UTF-8").context(context));
    auto wf = parse_workflow(*text);
    if (!wf) return wf;
    fs::path parent = path.parent_path();
    if (!parent.empty()) wf->source_dir = std::move(parent);
    return wf;
}

std::expected<Workflow, ContextError> parse_workflow(std::string_view text) {
    auto doc = parse_yaml(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_mapping()) return fail("workflow must be a mapping");
    Workflow wf;

    // A YAML 1.1 writer spells the `on` key as the boolean true.
    const YamlValue* on = doc->get("on");
    if (!on) on = doc->get_bool_key(true);
    if (on && on->is_mapping()) {
        for (const auto& [k, v] : on->entries)
            if (auto name = yaml_scalar_string(k)) enable_trigger(wf.triggers, *name, &v);
    } else if (on && on->is_sequence()) {
        for (const auto& item : on->items)
            if (auto name = yaml_scalar_string(item)) enable_trigger(wf.triggers, *name, nullptr);
    } else if (on && on->is_string()) {
        enable_trigger(wf.triggers, on->text, nullptr);
    }

    const YamlValue* jobs = doc->get("jobs");
    if (!jobs || !jobs->is_mapping()) return fail("workflow needs a jobs mapping");
    if (jobs->entries.empty()) return fail("workflow needs at least one job");
    for (const auto& [k, v] : jobs->entries) {
        auto id = yaml_scalar_string(k);
        if (!id) return fail("job ids must be strings");
        auto job = parse_job(*id, v);
        if (!job) return std::unexpected(job.error());
        if (auto r = check_step_ids(*id, *job); !r) return std::unexpected(r.error());
        wf.jobs.insert_or_assign(std::move(*id), std::move(*job));
    }

    wf.name = yaml_scalar_string(doc->get("name")).value_or("");
    auto concurrency = parse_concurrency(doc->get("concurrency"), "workflow");
    if (!concurrency) return std::unexpected(concurrency.error());
    wf.concurrency = std::move(*concurrency);
    auto defaults = parse_defaults_block(doc->get("defaults"), "workflow");
    if (!defaults) return std::unexpected(defaults.error());
    wf.defaults = std::move(*defaults);
    wf.env = parse_string_map(doc->get("env"));
    auto perms = parse_permissions_decl(doc->get("permissions"), "workflow");
    if (!perms) return std::unexpected(perms.error());
    if (perms->is_inherit()) return fail("workflow top-level permissions cannot use inherit");
    wf.permissions = std::move(*perms);
    wf.warnings = workflow_key_warnings(*doc);
    for (auto& w : unread_expression_warnings(*doc, text, wf)) wf.warnings.push_back(std::move(w));
    return wf;
}

}  // namespace mw_compute::workflow
