#include "mw_workflow/workflow_expand.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "cache_steps.hpp"
#include "mw_workflow/llm_step.hpp"
#include "mw_workflow/permissions.hpp"
#include "mw_core/identity.hpp"

namespace mw_compute::workflow {

namespace {

using job::JobConfig;
using job::JobStep;
using job::RunCondition;
using mw_core::identity::trim;

std::unexpected<ContextError> fail(std::string msg) { return std::unexpected(ContextError(std::move(msg))); }

using Combination = std::map<std::string, std::string>;

// What "fully substituted" means for one combination: matrix, then secrets.
struct Substitution {
    const Combination& matrix;
    ContextValues secrets;
    std::string operator()(std::string_view text) const {
        return substitute_context(substitute_matrix(text, matrix), secrets, "secrets");
    }
    // For texts that leave the job (names in the job list): a secret shows as "***".
    std::string shown(std::string_view text) const {
        ContextValues hidden;
        for (const auto& [k, _] : secrets) hidden.emplace(k, "***");
        return substitute_context(substitute_matrix(text, matrix), hidden, "secrets");
    }
    std::map<std::string, std::string> map(const std::map<std::string, std::string>& m) const {
        std::map<std::string, std::string> out;
        for (const auto& [k, v] : m) out.emplace(k, (*this)(v));
        return out;
    }
};

RunCondition condition_of(const std::optional<std::string>& text) {
    if (!text) return RunCondition::success();
    std::string t = trim(*text);
    if (t.empty()) return RunCondition::success();
    if (auto plain = RunCondition::parse(t)) return *plain;
    return RunCondition::of_expr(std::move(t));
}

std::string_view action_name(std::string_view uses) { return uses.substr(0, uses.find('@')); }

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string image_of(const WorkflowJob& job) {
    if (job.container) return job.container->image;
    if (job.docker_image) return *job.docker_image;
    std::string labels;
    for (const auto& l : job.runs_on.labels()) labels += (labels.empty() ? "" : " ") + l;
    labels = lower(std::move(labels));
    if (labels.find("rust") != std::string::npos) return "rust:1.75";
    if (labels.find("node") != std::string::npos) return "node:20";
    if (labels.find("python") != std::string::npos) return "python:3.12";
    if (labels.find("golang") != std::string::npos || labels.find("go-") != std::string::npos) return "golang:1.22";
    return "ubuntu:22.04";
}

uint64_t timeout_secs_of(const WorkflowJob& job) {
    uint64_t secs = 3600;
    if (job.timeout_minutes) {
        uint64_t m = *job.timeout_minutes;
        secs = m > std::numeric_limits<uint64_t>::max() / 60 ? std::numeric_limits<uint64_t>::max() : m * 60;
    }
    return std::max<uint64_t>(secs, 60);
}

bool needs_gpu(const WorkflowJob& job) {
    if (job.gpu) return true;
    for (const auto& step : job.steps) {
        if (!step.uses || action_name(*step.uses) != "marrowfen/llm") continue;
        if (auto g = step.with.find("gpu"); g != step.with.end() && trim_lower(g->second) == "true") return true;
    }
    for (const auto& l : job.runs_on.labels())
        if (lower(l).find("gpu") != std::string::npos) return true;
    return false;
}

bool matches(const Combination& combo, const std::map<std::string, std::string>& rule) {
    if (rule.empty() || combo.empty()) return false;
    for (const auto& [k, v] : rule) {
        auto it = combo.find(k);
        if (it == combo.end() || it->second != v) return false;
    }
    return true;
}

std::expected<std::vector<Combination>, ContextError> combinations(std::string_view key, const WorkflowStrategy& s) {
    auto axes = s.matrix;
    std::stable_sort(axes.begin(), axes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Combination> combos(1);
    for (const auto& [axis, values] : axes) {
        if (!values.empty() && combos.size() > kMaxMatrixProduct / values.size())
            return fail(fmt::format("job {} matrix has more than {} combinations before exclusions", key, kMaxMatrixProduct));
        std::vector<Combination> next;
        next.reserve(combos.size() * values.size());
        for (const auto& c : combos)
            for (const auto& v : values) {
                Combination n = c;
                n[axis] = v;
                next.push_back(std::move(n));
            }
        combos = std::move(next);
    }
    for (const auto& inc : s.include)
        if (!inc.empty()) combos.emplace_back(inc.begin(), inc.end());
    if (!s.exclude.empty())
        std::erase_if(combos, [&](const Combination& c) {
            return std::any_of(s.exclude.begin(), s.exclude.end(), [&](const auto& rule) { return matches(c, rule); });
        });
    if (combos.size() > kMaxCombinations)
        return fail(fmt::format("job {} matrix has more than {} combinations", key, kMaxCombinations));
    if (combos.empty()) combos.emplace_back();
    return combos;
}

JobStep step_of(const Workflow& wf, const WorkflowJob& job, const WorkflowStep& step, const Substitution& sub,
                std::map<std::string, std::string>& env) {
    JobStep out;
    if (!step.name.empty()) out.name = sub.shown(step.name);
    else if (step.uses) out.name = *step.uses;
    if (step.run) {
        // Outputs of needed jobs travel in the environment, never as script text.
        std::string text = lift_needs_outputs(sub(*step.run), env, false);
        const std::optional<std::string>& shell =
            step.shell ? step.shell : job.defaults.shell ? job.defaults.shell : wf.defaults.shell;
        out.run = shell == "bash" ? "bash -e -c " + llm::shell_quote(text) : std::move(text);
    } else if (step.uses) {
        out.run = lift_needs_outputs(action_step_script(*step.uses, sub.map(step.with)), env, true);
    }
    out.condition = condition_of(step.if_expr);
    if (step.working_directory) out.working_directory = sub(*step.working_directory);
    else if (job.defaults.working_directory) out.working_directory = sub(*job.defaults.working_directory);
    out.id = step.id;
    out.continue_on_error = step.continue_on_error;
    return out;
}

// A name the shell can export.
bool shell_name(std::string_view k) {
    if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
    return std::all_of(k.begin(), k.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// A step's own `env:` holds for that step only: each value travels in the job's environment
// under a name of its own (never as script text, where a secret would be written out), and the
// step, which runs in a subshell, exports it under its name first. A name the shell cannot
// export stays in the job's environment.
void scope_step_env(JobStep& out, size_t index, const WorkflowStep& step, const Substitution& sub,
                    std::map<std::string, std::string>& env) {
    std::string exports;
    for (const auto& [k, v] : step.env) {
        if (!shell_name(k)) {
            env.insert_or_assign(k, sub(v));
            continue;
        }
        const std::string base = fmt::format("MF_STEP_{}_ENV_{}", index, k);
        std::string var = base;
        for (int n = 2;; ++n) {
            auto [slot, inserted] = env.try_emplace(var, sub(v));
            if (inserted) break;
            var = fmt::format("{}_{}", base, n);
        }
        exports += fmt::format("export {}=\"${{{}}}\"\n", k, var);
    }
    out.run = exports + out.run;
}

std::string pairs_text(const Combination& combo) {
    std::vector<std::string> pairs;
    for (const auto& [k, v] : combo) pairs.push_back(fmt::format("{}={}", k, v));
    std::sort(pairs.begin(), pairs.end());
    return fmt::format("{}", fmt::join(pairs, ", "));
}

// The permissions a job's token gets: those its call granted, else the workflow's and its own.
std::expected<Permissions, ContextError> job_permissions(const Workflow& wf, std::string_view key, const WorkflowJob& job) {
    Permissions perms;
    if (job.granted_permissions) {
        perms = *job.granted_permissions;
    } else {
        auto p = permissions::effective_job_permissions(wf.permissions, job, std::nullopt);
        if (!p) {
            const PermissionsDecl& bad = refused_permission(job.permissions).empty() ? wf.permissions : job.permissions;
            return std::unexpected(permission_refusal(fmt::format("job {} has bad permissions", key), bad, p.error()));
        }
        perms = std::move(*p);
    }
    return perms;
}

// A job's concurrency group and environment, with the combination's axes substituted.
void set_group_and_environment(ExpandedJob& e, const WorkflowJob& job, const Combination& combo) {
    if (job.concurrency) {
        std::visit(
            [&](const auto& form) {
                e.concurrency_group = substitute_matrix(form.group, combo);
                if constexpr (requires { form.cancel_in_progress; }) e.cancel_in_progress = form.cancel_in_progress;
            },
            *job.concurrency);
    }
    if (job.environment) {
        std::visit(
            [&](const auto& env) {
                e.environment = substitute_matrix(env.name, combo);
                if constexpr (requires { env.url; }) e.environment_url = substitute_matrix(env.url.value_or(""), combo);
            },
            *job.environment);
    }
}

// A job's service containers and its own container or image, substituted.
void set_containers(JobConfig& c, const WorkflowJob& job, const Substitution& sub, const std::string& image) {
    c.services = job_services(job.services);
    for (auto& s : c.services) {
        s.image = sub(s.image);
        s.env = sub.map(s.env);
    }
    if (job.container) {
        c.container = *job.container;
        c.container->image = sub(c.container->image);
        c.container->env = sub.map(c.container->env);
        if (c.container->credentials) {
            c.container->credentials->username = sub(c.container->credentials->username);
            c.container->credentials->password = sub(c.container->credentials->password);
        }
        c.docker_image = c.container->image;
    } else {
        c.docker_image = image;
    }
}

}  // namespace

std::string action_step_script(std::string_view uses, const std::map<std::string, std::string>& with) {
    std::string_view name = action_name(uses);
    if (name == "marrowfen/llm") return llm::llm_step_script(with);
    if (name == "marrowfen/cache") return cache::cache_restore_step_script(with);
    if (name == "marrowfen/cache-save") return cache::cache_save_step_script(with);
    if (name == "actions/checkout") return "echo 'repo already present, skipping checkout'";
    return fmt::format("echo 'external action {} has no marrowfen runner, skipping'", name);
}

std::expected<std::vector<ExpandedJob>, ContextError> expand_job(const Workflow& wf, std::string_view key,
                                                                 const WorkflowJob& job) {
    auto combos = combinations(key, job.strategy);
    if (!combos) return std::unexpected(combos.error());
    const RunCondition condition = condition_of(job.if_expr);
    const std::string image = image_of(job);
    const uint64_t timeout = timeout_secs_of(job);
    auto perms = job_permissions(wf, key, job);
    if (!perms) return std::unexpected(perms.error());
    const bool gpu = needs_gpu(job);
    const size_t n = combos->size();

    std::vector<ExpandedJob> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const Combination& combo = (*combos)[i];
        Substitution sub{combo, {}};
        for (const auto& [k, v] : job.secrets) sub.secrets.emplace(k, substitute_matrix(v, combo));

        ExpandedJob e;
        e.workflow = wf.name;
        e.matrix = combo;
        JobConfig& c = e.config;
        c.secrets = sub.secrets;
        // Job-level values are substituted like the workflow's and the steps' own, so that a
        // secret or axis named there reaches the job.
        for (const auto* m : {&wf.env, &job.env})
            for (const auto& [k, v] : *m) c.env.insert_or_assign(k, sub(v));
        for (size_t si = 0; si < job.steps.size(); ++si) {
            JobStep st = step_of(wf, job, job.steps[si], sub, c.env);
            scope_step_env(st, si, job.steps[si], sub, c.env);
            c.steps.push_back(std::move(st));
        }

        std::string base = job.name.empty() ? std::string(key) : sub.shown(job.name);
        if (base.empty()) base = std::string(key);
        c.name = base;
        e.name = combo.empty() ? base : fmt::format("{} ({})", base, pairs_text(combo));
        e.id = n >= 2 ? fmt::format("{}-{}", key, i) : std::string(key);
        if (n >= 2) e.matrix_group = std::string(key);

        set_group_and_environment(e, job, combo);
        c.outputs = sub.map(job.outputs);
        set_containers(c, job, sub, image);
        c.artifacts = job.artifacts;
        c.timeout_secs = timeout;
        e.needs = job.needs.list();
        e.call_id = job.called_from;
        e.call_outputs = job.call_outputs;
        e.condition = condition;
        e.requirements.ram_mb = job.ram_mb.value_or(mw_compute::job::kWorkflowJobDefaults.ram_mb);
        e.requirements.disk_mb = job.disk_mb.value_or(mw_compute::job::kWorkflowJobDefaults.disk_mb);
        e.requirements.cpu_cores = job.cpu.value_or(mw_compute::job::kWorkflowJobDefaults.cpu_cores);
        e.requirements.gpu = gpu;
        e.requirements.network = job.network;
        e.max_parallel = job.strategy.max_parallel.value_or(0);
        e.fail_fast = job.strategy.fail_fast;
        e.continue_on_error = job.continue_on_error;
        e.permissions = *perms;
        out.push_back(std::move(e));
    }
    return out;
}

std::expected<std::vector<ExpandedJob>, ContextError> expand_workflow(const Workflow& wf) {
    std::map<std::string, std::vector<ExpandedJob>> by_key;
    size_t jobs = 0, steps = 0;
    for (const auto& [key, job] : wf.jobs) {
        WorkflowJob copy = job;
        if (!copy.defaults.working_directory) copy.defaults.working_directory = wf.defaults.working_directory;
        // Bound the work before doing it: every combination copies all steps.
        auto expanded = expand_job(wf, key, copy);
        if (!expanded) return std::unexpected(expanded.error().context(fmt::format("expand job {}", key)));
        jobs += expanded->size();
        steps += expanded->size() * copy.steps.size();
        if (jobs > kMaxExpandedJobs) return fail(fmt::format("workflow expands to more than {} jobs", kMaxExpandedJobs));
        if (steps > kMaxExpandedSteps) return fail(fmt::format("workflow expands to more than {} steps", kMaxExpandedSteps));
        by_key.emplace(key, std::move(*expanded));
    }

    std::vector<std::string> all_ids;
    for (const auto& [_, list] : by_key)
        for (const auto& e : list) all_ids.push_back(e.id);
    std::sort(all_ids.begin(), all_ids.end());

    std::vector<ExpandedJob> out;
    for (const auto& [_, list] : by_key) {
        for (const auto& e : list) {
            ExpandedJob copy = e;
            copy.needs.clear();
            for (const auto& name : e.needs) {
                if (auto it = by_key.find(name); it != by_key.end()) {
                    for (const auto& dep : it->second) copy.needs.push_back(dep.id);
                    continue;
                }
                const std::string prefix = name + "/";
                size_t before = copy.needs.size();
                for (const auto& id : all_ids)
                    if (id.starts_with(prefix)) copy.needs.push_back(id);
                if (copy.needs.size() == before) copy.needs.push_back(name);
            }
            if (copy.concurrency_group.empty() && wf.concurrency) {
                std::visit(
                    [&](const auto& form) {
                        copy.concurrency_group = substitute_matrix(form.group, copy.matrix);
                        if constexpr (requires { form.cancel_in_progress; }) copy.cancel_in_progress = form.cancel_in_progress;
                        else copy.cancel_in_progress = false;
                    },
                    *wf.concurrency);
            }
            out.push_back(std::move(copy));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const ExpandedJob& a, const ExpandedJob& b) { return a.id < b.id; });
    return out;
}

std::expected<std::vector<ExpandedJob>, ContextError> order_jobs(std::span<const ExpandedJob> jobs) {
    std::map<std::string, const ExpandedJob*> by_id;
    for (const auto& j : jobs) by_id.insert_or_assign(j.id, &j);
    for (const auto& j : jobs) {
        if (by_id.at(j.id) != &j) continue;  // replaced by a later job with the same id
        for (const auto& need : j.needs) {
            if (!by_id.contains(need)) return fail(fmt::format("job {} needs unknown job {}", j.id, need));
            if (need == j.id) return fail(fmt::format("job {} depends on itself", j.id));
        }
    }
    std::vector<ExpandedJob> out;
    std::set<std::string> finished;
    std::vector<std::string> path;
    // Iterative depth-first walk: a hostile chain of needs must not exhaust the stack.
    for (const auto& [root, _] : by_id) {
        if (finished.contains(root)) continue;
        std::vector<std::pair<const ExpandedJob*, size_t>> stack{{by_id.at(root), 0}};
        path.push_back(root);
        while (!stack.empty()) {
            auto& [job, next] = stack.back();
            if (next < job->needs.size()) {
                const std::string& need = job->needs[next++];
                if (finished.contains(need)) continue;
                if (std::find(path.begin(), path.end(), need) != path.end())
                    return fail(fmt::format("dependency cycle at job {}", need));
                path.push_back(need);
                stack.emplace_back(by_id.at(need), 0);
                continue;
            }
            out.push_back(*job);
            finished.insert(job->id);
            path.pop_back();
            stack.pop_back();
        }
    }
    return out;
}

std::expected<std::vector<ExpandedJob>, ContextError> resolve_and_expand_with_scope(const Workflow& workflow,
                                                                                    const std::optional<ContextValues>& inputs,
                                                                                    const ContextValues& secrets,
                                                                                    CallScope& scope) {
    auto resolved = resolve_workflow_calls(workflow, inputs, secrets, scope);
    if (!resolved) return std::unexpected(resolved.error());
    return expand_workflow(*resolved);
}

std::expected<std::vector<ExpandedJob>, ContextError> resolve_and_expand_with_secrets(
    const Workflow& workflow, const ContextValues& secrets, const std::optional<ContextValues>& dispatch_inputs,
    const std::vector<std::filesystem::path>& roots) {
    CallScope scope{.roots = roots};
    auto prepared = prepare_workflow(workflow, secrets, dispatch_inputs, scope);
    if (!prepared) return std::unexpected(prepared.error());
    return expand_workflow(*prepared);
}

}  // namespace mw_compute::workflow
