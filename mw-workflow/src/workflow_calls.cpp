#include "mw_workflow/workflow_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "mw_workflow/permissions.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/utf8.hpp"

namespace mw_compute::workflow {

namespace fs = std::filesystem;
using permissions::call_grant;
using permissions::intersect;
using permissions::overlay;

namespace {

std::unexpected<ContextError> fail(std::string msg) { return std::unexpected(ContextError(std::move(msg))); }

fs::path canonical_or_normal(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

bool inside(const fs::path& root, const fs::path& p) {
    fs::path rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

// The repository that holds a workflow folder: the tree above "marrowfen/workflows" or
// ".marrowfen/workflows", else the folder itself.
fs::path repository_of(const fs::path& folder) {
    fs::path f = canonical_or_normal(folder);
    fs::path parent = f.parent_path();
    if (f.filename() == "workflows" && (parent.filename() == "marrowfen" || parent.filename() == ".marrowfen"))
        return parent.parent_path();
    return f;
}

// `uses` joined to the folder of the file that names it, symbolic links resolved; nothing when it
// leaves every root of the scope.
std::optional<fs::path> confined_path(const fs::path& folder, std::string_view uses, CallScope& scope) {
    if (scope.roots.empty()) scope.roots.push_back(repository_of(folder));
    fs::path u{std::string(uses)};
    fs::path p = canonical_or_normal(u.is_absolute() ? u : folder / u);
    for (const auto& root : scope.roots)
        if (inside(canonical_or_normal(root), p)) return p;
    return std::nullopt;
}

// A called file as its read errors name it: its path in the tree it was found in, which may be a
// temporary copy of the repository.
fs::path shown_in_scope(const fs::path& p, const CallScope& scope) {
    for (const auto& root : scope.roots)
        if (fs::path r = canonical_or_normal(root); inside(r, p)) return p.lexically_relative(r);
    return p;
}

bool on_chain(const CallScope& scope, const fs::path& p) {
    return std::find(scope.chain.begin(), scope.chain.end(), p) != scope.chain.end();
}

std::expected<void, ContextError> count_file(CallScope& scope) {
    if (++scope.files_read > kMaxCallFiles)
        return fail(fmt::format("workflow reads more than {} reusable workflow and action files", kMaxCallFiles));
    return {};
}

// The variable names a job's environment and its steps' environments set.
std::set<std::string> env_names(const std::map<std::string, std::string>& job_env, const std::vector<WorkflowStep>& steps) {
    std::set<std::string> out;
    for (const auto& [k, _] : job_env) out.insert(k);
    for (const auto& step : steps)
        for (const auto& [k, _] : step.env) out.insert(k);
    return out;
}

bool names_composite_action(std::string_view uses) {
    if (uses.starts_with("./") || uses.starts_with("../")) return true;
    return fs::path(std::string(uses)).is_absolute() && (uses.ends_with(".yml") || uses.ends_with(".yaml"));
}

void substitute_map(std::map<std::string, std::string>& m, const ContextValues& values, std::string_view root) {
    for (auto& [_, v] : m) v = substitute_context(v, values, root);
}

void substitute_opt(std::optional<std::string>& s, const ContextValues& values, std::string_view root) {
    if (s) s = substitute_context(*s, values, root);
}

void substitute_concurrency(std::optional<Concurrency>& c, const ContextValues& values) {
    if (!c) return;
    std::visit([&](auto& form) { form.group = substitute_context(form.group, values, "inputs"); }, *c);
}

// Inputs of a called workflow or action: the given value, else the default, else empty unless
// required. `given` maps input names to the values already prepared by the caller.
template <class Missing>
std::expected<ContextValues, ContextError> input_values(const std::map<std::string, WorkflowCallInput>& declared,
                                                        const ContextValues& given, Missing&& missing) {
    ContextValues out;
    for (const auto& [name, spec] : declared) {
        if (auto g = given.find(name); g != given.end()) out[name] = g->second;
        else if (spec.default_value) out[name] = *spec.default_value;
        else if (spec.required) return std::unexpected(missing(name));
        else out[name] = "";
    }
    return out;
}

}  // namespace

std::expected<CompositeAction, ContextError> parse_composite_action(std::string_view text, std::string_view label) {
    auto doc = parse_yaml(text);
    if (!doc) return std::unexpected(doc.error().context(fmt::format("parse composite action {}", label)));
    if (!doc->is_mapping()) return fail(fmt::format("composite action {} must be a mapping", label));
    const YamlValue* runs = doc->get("runs");
    while (runs && runs->kind == YamlValue::Kind::Tagged && !runs->items.empty()) runs = &runs->items.front();
    if (!runs || !runs->is_mapping()) return fail(fmt::format("composite action {} needs a runs block", label));
    std::string using_text = yaml_scalar_string(runs->get("using")).value_or("");
    if (using_text != "composite")
        return fail(fmt::format("composite action {} has unsupported runs.using {}", label, quote_text(using_text)));
    CompositeAction action;
    if (const YamlValue* steps = runs->get("steps"); steps && steps->is_sequence()) {
        for (const auto& item : steps->items) {
            auto step = parse_step(item);
            if (!step) return std::unexpected(step.error().context(fmt::format("composite action {} has a bad step", label)));
            action.steps.push_back(std::move(*step));
        }
    }
    if (action.steps.empty()) return fail(fmt::format("composite action {} has no steps", label));
    action.inputs = parse_input_specs(&*doc);
    return action;
}

std::expected<ContextValues, ContextError> resolve_dispatch_inputs(const Workflow& workflow, const ContextValues& given) {
    if (!workflow.triggers.workflow_dispatch) {
        if (!given.empty())
            return fail("workflow dispatch passes inputs to a workflow without a workflow_dispatch trigger");
        return ContextValues{};
    }
    const auto& declared = *workflow.triggers.workflow_dispatch;
    auto out = input_values(declared, given, [](const std::string& name) {
        return ContextError(fmt::format("workflow dispatch lacks required input {}", name));
    });
    if (!out) return out;
    for (const auto& [name, _] : given)
        if (!declared.contains(name)) return fail(fmt::format("workflow dispatch passes undeclared input {}", name));
    return out;
}

std::expected<std::vector<WorkflowStep>, ContextError> inline_composite_steps(const std::vector<WorkflowStep>& steps,
                                                                              const std::optional<fs::path>& folder,
                                                                              unsigned depth, CallScope& scope) {
    if (depth > kMaxCallDepth) return fail(fmt::format("composite actions nest too deep (over {})", kMaxCallDepth));
    std::vector<WorkflowStep> out;
    for (const auto& step : steps) {
        if (!step.uses || !names_composite_action(*step.uses)) {
            out.push_back(step);
            continue;
        }
        const std::string& uses = *step.uses;
        if (step.run) return fail(fmt::format("step uses {} and also sets run; pick one", uses));
        if (!folder) return fail(fmt::format("step uses {} but the calling workflow has no file location", uses));
        auto path = confined_path(*folder, uses, scope);
        if (!path) return fail(fmt::format("step uses {} outside its repository", uses));
        if (on_chain(scope, *path)) return fail(fmt::format("step uses {} recursively", uses));
        if (auto r = count_file(scope); !r) return std::unexpected(r.error());
        auto text = mw_core::fs::read_file(*path);
        if (!text) return std::unexpected(ContextError(mw_core::fs::describe(text.error())).context(fmt::format("step uses {}", uses)));
        if (!mw_core::utf8::is_valid(*text))
            return std::unexpected(ContextError("stream did not contain valid UTF-8").context(fmt::format("step uses {}", uses)));
        auto action = parse_composite_action(*text, uses);
        if (!action) return std::unexpected(action.error());

        auto inputs = input_values(action->inputs, step.with, [&](const std::string& name) {
            return ContextError(fmt::format("step uses {} without required input {}", uses, name));
        });
        if (!inputs) return std::unexpected(inputs.error());
        for (const auto& [name, _] : step.with)
            if (!action->inputs.contains(name))
                return fail(fmt::format("step uses {} with undeclared input {}", uses, name));

        scope.chain.push_back(*path);
        auto inner = inline_composite_steps(action->steps, path->parent_path(), depth + 1, scope);
        scope.chain.pop_back();
        if (!inner) return inner;
        std::set<std::string> chosen;  // this use's names, shared by its own steps
        for (auto& s : *inner) {
            s.name = substitute_context(s.name, *inputs, "inputs");
            substitute_map(s.with, *inputs, "inputs");
            substitute_map(s.env, *inputs, "inputs");
            // Inputs reach the script as data in its environment, never as shell text.
            if (s.run) s.run = lift_inputs(*s.run, *inputs, s.env, scope.lifted, chosen);
            substitute_opt(s.if_expr, *inputs, "inputs");
            if (!s.if_expr) s.if_expr = step.if_expr;
            for (const auto& [k, v] : step.env) s.env.try_emplace(k, v);
            out.push_back(std::move(s));
        }
        scope.lifted.merge(chosen);
    }
    return out;
}

namespace {

// A job that runs steps itself: its composite actions inlined and its permissions granted.
std::expected<WorkflowJob, ContextError> steps_job(const std::string& id, const WorkflowJob& job,
                                                  const std::optional<fs::path>& folder, unsigned depth, CallScope& scope,
                                                  const Permissions& grant, const std::optional<Permissions>& cap) {
    WorkflowJob copy = job;
    scope.lifted = env_names(copy.env, copy.steps);
    auto steps = inline_composite_steps(copy.steps, folder, depth, scope);
    if (!steps) return std::unexpected(steps.error());
    copy.steps = std::move(*steps);
    if (copy.permissions.is_inherit())
        return fail(fmt::format("job {} uses permissions: inherit without a reusable call", id));
    auto granted = overlay(grant, copy.permissions);
    if (!granted)
        return std::unexpected(
            permission_refusal(fmt::format("job {} has bad permissions", id), copy.permissions, granted.error()));
    copy.granted_permissions = cap ? intersect(*granted, *cap) : *granted;
    return copy;
}

// The inputs a call hands the called workflow, checked with its secrets and outputs against what
// the workflow declares.
std::expected<ContextValues, ContextError> call_inputs_of(const std::string& id, const std::string& uses, const WorkflowJob& job,
                                                          const Workflow& called, const std::optional<ContextValues>& inputs,
                                                          const ContextValues& secrets) {
    const WorkflowCallDef& def = *called.triggers.workflow_call;
    ContextValues given;
    for (const auto& [name, value] : job.with) {
        if (!def.inputs.contains(name)) continue;
        if (inputs) {
            given[name] = substitute_context(value, *inputs, "inputs");
        } else {
            if (!context_refs(value, "inputs").empty())
                return fail(fmt::format("job {} input {} references inputs outside a reusable workflow", id, name));
            given[name] = value;
        }
    }
    auto call_inputs = input_values(def.inputs, given, [&](const std::string& name) {
        return ContextError(fmt::format("job {} calls {} without required input {}", id, uses, name));
    });
    if (!call_inputs) return std::unexpected(call_inputs.error());
    for (const auto& [name, _] : job.with)
        if (!def.inputs.contains(name))
            return fail(fmt::format("job {} passes undeclared input {} to {}", id, name, uses));
    for (const auto& [name, required] : def.secrets)
        if (required && !job.secrets.contains(name) && !(job.secrets_inherit && secrets.contains(name)))
            return fail(fmt::format("job {} calls {} without required secret {}", id, uses, name));
    for (const auto& [name, ref] : def.outputs) {
        auto target = parse_call_output_ref(ref);
        if (!target)
            return fail(fmt::format("job {} calls {} whose output {} is not a jobs.<job>.outputs.<key> reference", id,
                                    uses, name));
        if (!called.jobs.contains(target->first))
            return fail(fmt::format("job {} calls {} whose output {} references unknown job {}", id, uses, name,
                                    target->first));
    }
    return call_inputs;
}

// A job of the called workflow as one of the caller's: its id under the calling job's, its needs
// within the call, the call's matrix, condition, secrets and inputs added.
std::expected<void, ContextError> rebase_called_job(WorkflowJob& j, const std::string& new_id, const std::string& id,
                                                    const WorkflowJob& job, const WorkflowCallDef& def,
                                                    const std::map<std::string, WorkflowJob>& inner,
                                                    const ContextValues& call_inputs, const ContextValues& explicit_secrets,
                                                    const ContextValues& inherited) {
    std::vector<std::string> needs;
    for (const auto& n : j.needs.list()) needs.push_back(inner.contains(n) ? fmt::format("{}/{}", id, n) : n);
    if (needs.empty()) j.needs = job.needs;
    else j.needs.values = std::move(needs);
    for (const auto& axis : job.strategy.matrix) {
        auto& m = j.strategy.matrix;
        if (std::none_of(m.begin(), m.end(), [&](const auto& a) { return a.first == axis.first; })) m.push_back(axis);
    }
    j.strategy.include.insert(j.strategy.include.end(), job.strategy.include.begin(), job.strategy.include.end());
    j.strategy.exclude.insert(j.strategy.exclude.end(), job.strategy.exclude.begin(), job.strategy.exclude.end());
    if (!j.if_expr) j.if_expr = job.if_expr;
    // A deeper call keeps its outputs; its id gets this level's prefix like its jobs did, so
    // that it stays the prefix of their ids.
    if (!j.called_from) {
        j.called_from = id;
        j.call_outputs = def.outputs;
    } else {
        j.called_from = fmt::format("{}/{}", id, *j.called_from);
    }
    for (const auto& [name, value] : explicit_secrets) j.secrets.insert_or_assign(name, value);
    for (const auto& [name, value] : inherited) j.secrets.try_emplace(name, value);
    if (auto r = check_context_refs(j, new_id, call_inputs, j.secrets); !r) return r;
    substitute_opt(j.defaults.working_directory, call_inputs, "inputs");
    j.name = substitute_context(j.name, call_inputs, "inputs");
    substitute_map(j.env, call_inputs, "inputs");
    const auto taken = env_names({}, j.steps);
    std::set<std::string> chosen;
    for (auto& s : j.steps) {
        s.name = substitute_context(s.name, call_inputs, "inputs");
        substitute_map(s.env, call_inputs, "inputs");
        substitute_opt(s.working_directory, call_inputs, "inputs");
        // Inputs reach the script as data in its environment, never as shell text.
        if (s.run) s.run = lift_inputs(*s.run, call_inputs, j.env, taken, chosen);
    }
    return {};
}

// Needs that name a calling job name the jobs its call produced instead.
void expand_produced_needs(std::map<std::string, WorkflowJob>& result,
                           const std::map<std::string, std::vector<std::string>>& produced) {
    for (auto& [_, j] : result) {
        bool changed = false;
        std::vector<std::string> needs;
        for (const auto& n : j.needs.list()) {
            if (auto p = produced.find(n); p != produced.end()) {
                needs.insert(needs.end(), p->second.begin(), p->second.end());
                changed = true;
            } else {
                needs.push_back(n);
            }
        }
        if (changed) j.needs = Needs::of_list(std::move(needs));
    }
}

}  // namespace

std::expected<std::map<std::string, WorkflowJob>, ContextError> resolve_calls(
    const std::map<std::string, WorkflowJob>& jobs, const std::optional<fs::path>& folder, unsigned depth,
    CallScope& scope, const std::optional<ContextValues>& inputs, const ContextValues& secrets, const Permissions& grant,
    const std::optional<Permissions>& cap) {
    const Permissions parent = cap ? intersect(grant, *cap) : grant;
    if (depth > kMaxCallDepth) return fail(fmt::format("reusable workflow calls nest too deep (over {})", kMaxCallDepth));

    std::map<std::string, WorkflowJob> result;
    std::map<std::string, std::vector<std::string>> produced;  // calling job id -> produced ids
    std::map<std::string, std::string> producer;              // produced id -> calling job id
    for (const auto& [id, job] : jobs) {
        if (!job.uses) {
            auto copy = steps_job(id, job, folder, depth, scope, grant, cap);
            if (!copy) return std::unexpected(copy.error());
            // Job ids may hold "/": a job that runs steps must not silently replace one a call produced.
            if (auto p = producer.find(id); p != producer.end())
                return fail(fmt::format("reusable call {} collides on job id {}", p->second, id));
            result.insert_or_assign(id, std::move(*copy));
            continue;
        }

        const std::string& uses = *job.uses;
        if (!folder) return fail(fmt::format("job {} calls {} but the calling workflow has no file location", id, uses));
        auto path = confined_path(*folder, uses, scope);
        if (!path) return fail(fmt::format("job {} calls {} outside its repository", id, uses));
        if (on_chain(scope, *path)) return fail(fmt::format("job {} calls {} recursively", id, uses));
        if (auto r = count_file(scope); !r) return std::unexpected(r.error());
        auto called = parse_workflow_file(*path, shown_in_scope(*path, scope));
        if (!called) return std::unexpected(called.error().context(fmt::format("job {} calls {}", id, uses)));
        if (!called->triggers.workflow_call)
            return fail(fmt::format("job {} calls {}, which has no workflow_call trigger", id, uses));
        const WorkflowCallDef& def = *called->triggers.workflow_call;

        auto call_inputs = call_inputs_of(id, uses, job, *called, inputs, secrets);
        if (!call_inputs) return std::unexpected(call_inputs.error());
        auto handed = call_grant(parent, job.permissions);
        if (!handed)
            return std::unexpected(permission_refusal(fmt::format("job {} passes bad permissions to {}", id, uses),
                                                      job.permissions, handed.error()));
        auto called_top = called->permissions.resolve();
        if (!called_top)
            return std::unexpected(permission_refusal(
                fmt::format("job {} calls {}, which has bad top-level permissions", id, uses), called->permissions,
                called_top.error()));

        ContextValues explicit_secrets;
        for (const auto& [name, value] : job.secrets) explicit_secrets[name] = substitute_context(value, secrets, "secrets");
        ContextValues inherited;
        if (job.secrets_inherit)
            for (const auto& [name, value] : secrets)
                if (!job.secrets.contains(name)) inherited[name] = value;
        ContextValues passed = explicit_secrets;
        passed.insert(inherited.begin(), inherited.end());

        scope.chain.push_back(*path);
        auto inner = resolve_calls(called->jobs, called->source_dir, depth + 1, scope, *call_inputs, passed, *called_top,
                                   *handed);
        scope.chain.pop_back();
        if (!inner) return inner;

        for (auto& [inner_id, inner_job] : *inner) {
            std::string new_id = fmt::format("{}/{}", id, inner_id);
            WorkflowJob j = std::move(inner_job);
            if (auto r = rebase_called_job(j, new_id, id, job, def, *inner, *call_inputs, explicit_secrets, inherited); !r)
                return std::unexpected(r.error());
            if (result.contains(new_id)) return fail(fmt::format("reusable call {} collides on job id {}", id, new_id));
            produced[id].push_back(new_id);
            producer[new_id] = id;
            result.emplace(std::move(new_id), std::move(j));
        }
    }

    expand_produced_needs(result, produced);
    return result;
}

std::expected<Workflow, ContextError> resolve_workflow_calls(const Workflow& workflow, const std::optional<ContextValues>& inputs,
                                                             const ContextValues& secrets, CallScope& scope) {
    auto grant = workflow.permissions.resolve();
    if (!grant) return std::unexpected(grant.error());
    if (scope.roots.empty() && workflow.source_dir) scope.roots.push_back(repository_of(*workflow.source_dir));
    auto jobs = resolve_calls(workflow.jobs, workflow.source_dir, 0, scope, inputs, secrets, *grant, std::nullopt);
    if (!jobs) return std::unexpected(jobs.error());
    Workflow out = workflow;
    out.jobs = std::move(*jobs);
    return out;
}

std::expected<Workflow, ContextError> prepare_workflow(const Workflow& workflow, const ContextValues& repo_secrets,
                                                       const std::optional<ContextValues>& dispatch_inputs, CallScope& scope) {
    Workflow wf = workflow;
    for (auto& [_, job] : wf.jobs)
        if (!job.uses)
            for (const auto& [name, value] : repo_secrets) job.secrets.insert_or_assign(name, value);
    if (!dispatch_inputs) return resolve_workflow_calls(wf, std::nullopt, repo_secrets, scope);

    auto inputs = resolve_dispatch_inputs(wf, *dispatch_inputs);
    if (!inputs) return std::unexpected(inputs.error());
    for (auto& [id, job] : wf.jobs) {
        if (auto r = check_context_refs(job, id, *inputs, job.secrets); !r) return std::unexpected(r.error());
        job.name = substitute_context(job.name, *inputs, "inputs");
        substitute_concurrency(job.concurrency, *inputs);
        if (job.environment) {
            std::visit(
                [&](auto& env) {
                    env.name = substitute_context(env.name, *inputs, "inputs");
                    if constexpr (requires { env.url; }) substitute_opt(env.url, *inputs, "inputs");
                },
                *job.environment);
        }
        substitute_map(job.env, *inputs, "inputs");
        for (auto& [_, service] : job.services) {
            service.image = substitute_context(service.image, *inputs, "inputs");
            substitute_map(service.env, *inputs, "inputs");
        }
        const auto taken = env_names({}, job.steps);
        std::set<std::string> chosen;
        for (auto& step : job.steps) {
            // Inputs reach the script as data in its environment, never as shell text.
            if (step.run) step.run = lift_inputs(*step.run, *inputs, job.env, taken, chosen);
            step.name = substitute_context(step.name, *inputs, "inputs");
            substitute_map(step.env, *inputs, "inputs");
        }
    }
    substitute_concurrency(wf.concurrency, *inputs);
    return resolve_workflow_calls(wf, *inputs, repo_secrets, scope);
}

}  // namespace mw_compute::workflow
