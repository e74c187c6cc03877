#include "mw_workflow/workflow_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "mw_workflow/ifexpr.hpp"
#include "mw_workflow/ifexpr_eval.hpp"
#include "mw_core/identity.hpp"

namespace mw_compute::workflow {

using mw_core::identity::trim;

namespace {

std::unexpected<ContextError> fail(std::string msg) { return std::unexpected(ContextError(std::move(msg))); }

// A refused value as the file has it; structures by their kind.
std::string shown_node(const YamlValue* node) {
    if (!node) return "nothing";
    switch (node->kind) {
        case YamlValue::Kind::Null: return "null";
        case YamlValue::Kind::Mapping: return "a mapping";
        case YamlValue::Kind::Sequence: return "a list";
        case YamlValue::Kind::String: return shown_value(node->text);
        default: break;
    }
    if (!node->literal.empty()) return shown_value(node->literal);
    return shown_value(yaml_scalar_string(node).value_or(""));
}

// The refusal's own text, then the key and the value it refuses.
std::unexpected<ContextError> refuse(std::string msg, std::string_view key, const YamlValue* node) {
    return fail(fmt::format("{}: {}: {}", msg, key, shown_node(node)));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One or more decimal digits, after at most one leading "+", that fit in 64 bits.
std::optional<uint64_t> plus_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!is_digit(c)) return std::nullopt;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<uint64_t> unsigned_number(const YamlValue* v) {
    if (v && v->kind == YamlValue::Kind::Number && v->number.kind == YamlNumber::Kind::Unsigned) return v->number.u;
    return std::nullopt;
}

std::expected<WorkflowStrategy, ContextError> parse_strategy(const YamlValue* node, std::string_view id) {
    WorkflowStrategy s;
    if (!node || !node->is_mapping()) return s;
    auto mp = parse_job_resource(node->get("max-parallel"), id, "max-parallel");
    if (!mp) return std::unexpected(mp.error());
    if (*mp) {
        if (**mp > std::numeric_limits<uint32_t>::max())
            return refuse(fmt::format("job {} has bad max-parallel: want a positive integer", id), "max-parallel",
                          node->get("max-parallel"));
        s.max_parallel = static_cast<uint32_t>(**mp);
    }
    if (const YamlValue* matrix = node->get("matrix"); matrix && matrix->is_mapping()) {
        for (const auto& [k, v] : matrix->entries) {
            auto axis = yaml_scalar_string(k);
            if (!axis || *axis == "include" || *axis == "exclude") continue;
            std::vector<std::string> values;
            if (v.is_sequence()) values = yaml_string_list(&v);
            else if (auto t = yaml_scalar_string(v)) values.push_back(std::move(*t));
            if (values.empty()) continue;
            auto same = std::find_if(s.matrix.begin(), s.matrix.end(), [&](const auto& e) { return e.first == *axis; });
            if (same != s.matrix.end()) same->second = std::move(values);
            else s.matrix.emplace_back(std::move(*axis), std::move(values));
        }
        auto include = parse_rule_list(matrix->get("include"), id, "include");
        if (!include) return std::unexpected(include.error());
        auto exclude = parse_rule_list(matrix->get("exclude"), id, "exclude");
        if (!exclude) return std::unexpected(exclude.error());
        s.include = std::move(*include);
        s.exclude = std::move(*exclude);
    }
    if (const YamlValue* ff = node->get("fail-fast")) {
        auto b = parse_strict_bool(ff);
        if (!b) return refuse(fmt::format("job {} has bad fail-fast: want true or false", id), "fail-fast", ff);
        s.fail_fast = *b;
    }
    return s;
}

std::optional<uint64_t> parse_timeout_minutes(const YamlValue* node) {
    if (auto n = unsigned_number(node)) return n;
    if (node && node->is_string()) return plus_decimal(node->text);
    return std::nullopt;
}

bool is_step_id(std::string_view id) {
    if (id.empty() || !(is_alpha(id[0]) || id[0] == '_')) return false;
    for (char c : id)
        if (!(is_alpha(c) || is_digit(c) || c == '_' || c == '-')) return false;
    return true;
}

}  // namespace

std::expected<std::optional<uint64_t>, ContextError> parse_job_resource(const YamlValue* node, std::string_view job_id,
                                                                        std::string_view key, std::string_view written) {
    if (!node) return std::optional<uint64_t>();
    std::optional<uint64_t> v = unsigned_number(node);
    if (!v && node->is_string()) v = plus_decimal(trim(node->text));
    if (!v || *v == 0)
        return refuse(fmt::format("job {} has bad {}: want a positive integer", job_id, key),
                      written.empty() ? key : written, node);
    return v;
}

std::expected<std::optional<Environment>, ContextError> parse_environment(const YamlValue* node, std::string_view job_id) {
    if (!node) return std::optional<Environment>();
    if (auto s = yaml_scalar_string(node)) return std::optional<Environment>(EnvironmentName{std::move(*s)});
    if (node->is_mapping()) {
        auto name = yaml_scalar_string(node->get("name"));
        if (!name) return fail(fmt::format("job {} environment mapping needs a string name", job_id));
        return std::optional<Environment>(EnvironmentFull{std::move(*name), yaml_scalar_string(node->get("url"))});
    }
    return refuse(fmt::format("job {} environment must be a string or a mapping", job_id), "environment", node);
}

std::expected<UsesTarget, ContextError> parse_uses_target(std::string_view text) {
    size_t at = text.find('@');
    if (at == std::string_view::npos) {
        if (trim(text).empty()) return fail("uses target must not be empty");
        return UsesLocal{std::string(text)};
    }
    auto bad = [&] {
        return fail(fmt::format(
            "uses must be a repo-relative path like ./reusable.yml or repo/path/to/file.yml@ref, got {}",
            quote_text(text)));
    };
    std::string_view before = text.substr(0, at);
    std::string_view ref = text.substr(at + 1);
    if (ref.empty() || ref.size() > 256 || ref[0] == '/' || ref[0] == '-' || ref.find("..") != ref.npos ||
        ref.find("@{") != ref.npos)
        return bad();
    for (char c : ref)
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '_')) return bad();
    size_t slash = before.find('/');
    if (slash == std::string_view::npos) return bad();
    std::string_view repo = before.substr(0, slash);
    if (repo.empty() || repo.size() > 128) return bad();
    for (char c : repo)
        if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_')) return bad();
    std::string_view path = before.substr(slash + 1);
    if (path.empty() || path[0] == '/' || path.find("..") != path.npos ||
        !(path.ends_with(".yml") || path.ends_with(".yaml")))
        return bad();
    return UsesRemote{std::string(repo), std::string(path), std::string(ref)};
}

std::optional<std::pair<std::string, std::string>> parse_call_output_ref(std::string_view text) {
    std::string t = trim(text);
    if (t.size() < 5 || !t.starts_with("${{") || !t.ends_with("}}")) return std::nullopt;
    std::string inner = trim(std::string_view(t).substr(3, t.size() - 5));
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = inner.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(trim(std::string_view(inner).substr(start, dot - start)));
    parts.push_back(trim(std::string_view(inner).substr(start)));
    if (parts.size() != 4 || parts[0] != "jobs" || parts[1].empty() || parts[2] != "outputs" || parts[3].empty())
        return std::nullopt;
    return std::make_pair(parts[1], parts[3]);
}

std::expected<std::vector<std::map<std::string, std::string>>, ContextError> parse_rule_list(const YamlValue* node,
                                                                                     std::string_view job_id,
                                                                                     std::string_view key) {
    std::vector<std::map<std::string, std::string>> out;
    if (!node) return out;
    if (!node->is_sequence()) return fail(fmt::format("job {} matrix {} must be a list", job_id, key));
    for (const auto& item : node->items) {
        if (!item.is_mapping()) return fail(fmt::format("job {} matrix {} entries must be mappings", job_id, key));
        auto m = parse_string_map(&item);
        if (!m.empty()) out.push_back(std::move(m));
    }
    return out;
}

std::expected<WorkflowStep, ContextError> parse_step(const YamlValue& node) {
    if (!node.is_mapping()) return fail("each step must be a mapping");
    WorkflowStep s;
    s.run = yaml_scalar_string(node.get("run"));
    s.uses = yaml_scalar_string(node.get("uses"));
    if (!s.run && !s.uses) return fail("each step needs either run or uses");
    if (auto cond = yaml_scalar_string(node.get("if"))) {
        if (ifexpr::mentions_cancelled(*cond))
            return fail(fmt::format("step has job-level if condition {}; cancelled() is only valid on jobs",
                                    quote_text(*cond)));
        if (!ifexpr::is_valid(*cond)) return fail(fmt::format("step has unparsable if condition {}", quote_text(*cond)));
        s.if_expr = std::move(cond);
    }
    if (auto id = yaml_scalar_string(node.get("id"))) {
        if (!is_step_id(*id)) return fail(fmt::format("step id {} must match [A-Za-z_][A-Za-z0-9_-]*", quote_text(*id)));
        s.id = std::move(id);
    }
    s.name = yaml_scalar_string(node.get("name")).value_or("");
    s.with = parse_string_map(node.get("with"));
    s.env = parse_string_map(node.get("env"));
    s.continue_on_error = parse_bool_flag(node.get("continue-on-error"));
    auto wd = parse_working_directory(node.get("working-directory"), "step");
    if (!wd) return std::unexpected(wd.error());
    s.working_directory = std::move(*wd);
    auto shell = parse_shell(node.get("shell"), "step");
    if (!shell) return std::unexpected(shell.error());
    s.shell = std::move(*shell);
    return s;
}

namespace {

// What a job runs: a reusable workflow it calls, or its steps; and the permissions it asks for.
std::expected<void, ContextError> parse_job_work(WorkflowJob& job, std::string_view id, const YamlValue& node,
                                                 const std::string& context) {
    job.uses = yaml_scalar_string(node.get("uses"));
    if (job.uses) {
        if (auto t = parse_uses_target(*job.uses); !t)
            return std::unexpected(t.error().context(fmt::format("job {} has a bad uses target", id)));
        if (node.get("steps")) return fail(fmt::format("job {} cannot combine uses with steps", id));
        if (node.get("runs-on")) return fail(fmt::format("job {} cannot combine uses with runs-on", id));
    }

    auto perms = parse_permissions_decl(node.get("permissions"), context);
    if (!perms) return std::unexpected(perms.error());
    if (perms->is_inherit() && !job.uses)
        return fail(fmt::format("job {} uses permissions: inherit without a reusable call", id));
    job.permissions = std::move(*perms);

    if (const YamlValue* steps = node.get("steps")) {
        if (!steps->is_sequence()) return fail(fmt::format("job {} steps must be a list", id));
        for (const auto& item : steps->items) {
            auto step = parse_step(item);
            if (!step) return std::unexpected(step.error().context(fmt::format("job {} has a bad step", id)));
            job.steps.push_back(std::move(*step));
        }
    }
    if (!job.uses && job.steps.empty()) return fail(fmt::format("job {} has no steps", id));
    return {};
}

// The CPU cores, memory and disk a job asks for.
std::expected<void, ContextError> parse_job_resources(WorkflowJob& job, std::string_view id, const YamlValue& node) {
    auto cpu = parse_job_resource(node.get("cpu"), id, "cpu");
    if (!cpu) return std::unexpected(cpu.error());
    if (*cpu) {
        if (**cpu > std::numeric_limits<uint32_t>::max())
            return refuse(fmt::format("job {} has bad cpu: want a positive integer", id), "cpu", node.get("cpu"));
        job.cpu = static_cast<uint32_t>(**cpu);
    }
    for (auto [dash, underscore, field] : {std::tuple{"ram-mb", "ram_mb", &job.ram_mb},
                                           std::tuple{"disk-mb", "disk_mb", &job.disk_mb}}) {
        const YamlValue* v = node.get(dash);
        auto r = v ? parse_job_resource(v, id, dash) : parse_job_resource(node.get(underscore), id, dash, underscore);
        if (!r) return std::unexpected(r.error());
        *field = *r;
    }
    return {};
}

// Where a job runs and which jobs it waits for: one name or a list of them each.
void parse_runs_on_and_needs(WorkflowJob& job, const YamlValue& node) {
    if (const YamlValue* ro = node.get("runs-on"); ro && ro->is_sequence()) {
        auto labels = yaml_string_list(ro);
        if (!labels.empty()) job.runs_on = RunsOn::list(std::move(labels));
    } else if (auto label = yaml_scalar_string(ro)) {
        job.runs_on = RunsOn::single(std::move(*label));
    }

    if (const YamlValue* needs = node.get("needs"); needs && needs->is_sequence())
        job.needs = Needs::of_list(yaml_string_list(needs));
    else if (auto one = yaml_scalar_string(needs))
        job.needs = Needs::single(std::move(*one));
}

}  // namespace

std::expected<WorkflowJob, ContextError> parse_job(std::string_view id, const YamlValue& node) {
    if (!node.is_mapping()) return fail(fmt::format("job {} must be a mapping", id));
    const std::string context = fmt::format("job {}", id);
    WorkflowJob job;

    if (auto work = parse_job_work(job, id, node, context); !work) return std::unexpected(work.error());

    auto strategy = parse_strategy(node.get("strategy"), id);
    if (!strategy) return std::unexpected(strategy.error());
    job.strategy = std::move(*strategy);

    job.timeout_minutes = parse_timeout_minutes(node.get("timeout-minutes"));

    if (auto resources = parse_job_resources(job, id, node); !resources) return std::unexpected(resources.error());

    job.name = yaml_scalar_string(node.get("name")).value_or("");

    parse_runs_on_and_needs(job, node);

    job.env = parse_string_map(node.get("env"));

    if (const YamlValue* secrets = node.get("secrets")) {
        if (secrets->is_string() && secrets->text == "inherit") job.secrets_inherit = true;
        else if (secrets->is_mapping()) job.secrets = parse_string_map(secrets);
        else return refuse(fmt::format("job {} secrets must be a mapping or inherit", id), "secrets", secrets);
    }

    if (const YamlValue* image = node.get("docker-image")) job.docker_image = yaml_scalar_string(image);
    else job.docker_image = yaml_scalar_string(node.get("docker_image"));

    auto is_true = [](const YamlValue* v) { return v && v->kind == YamlValue::Kind::Bool && v->boolean; };
    job.gpu = is_true(node.get("gpu"));
    job.network = is_true(node.get("network"));

    if (auto cond = yaml_scalar_string(node.get("if"))) {
        if (!ifexpr::is_valid(*cond))
            return fail(fmt::format("job {} has unparsable if condition {}", id, quote_text(*cond)));
        job.if_expr = std::move(cond);
    }

    job.with = parse_string_map(node.get("with"));
    if (const YamlValue* a = node.get("artifacts")) job.artifacts = yaml_string_list(a);

    auto concurrency = parse_concurrency(node.get("concurrency"), context);
    if (!concurrency) return std::unexpected(concurrency.error());
    job.concurrency = std::move(*concurrency);

    auto environment = parse_environment(node.get("environment"), id);
    if (!environment) return std::unexpected(environment.error());
    job.environment = std::move(*environment);

    job.continue_on_error = parse_bool_flag(node.get("continue-on-error"));

    auto defaults = parse_defaults_block(node.get("defaults"), context);
    if (!defaults) return std::unexpected(defaults.error());
    job.defaults = std::move(*defaults);

    job.outputs = parse_string_map(node.get("outputs"));

    auto services = parse_services(node.get("services"), id);
    if (!services) return std::unexpected(services.error());
    job.services = std::move(*services);
    auto container = parse_container(node.get("container"), id);
    if (!container) return std::unexpected(container.error());
    job.container = std::move(*container);
    return job;
}

}  // namespace mw_compute::workflow
