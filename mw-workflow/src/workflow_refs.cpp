#include "workflow_refs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "mw_workflow/workflow.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/utf8.hpp"

namespace mw_compute::workflow {

namespace {

bool is_ident(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t dot; (dot = s.find('.', start)) != std::string_view::npos; start = dot + 1)
        parts.push_back(s.substr(start, dot - start));
    parts.push_back(s.substr(start));
    return parts;
}

// The root of a plain context reference ("github" in "github.event.ref"), when the inside is one.
std::optional<std::string_view> root_of(std::string_view inner) {
    const auto parts = split_dots(inner);
    if (parts.size() < 2) return std::nullopt;
    for (auto p : parts)
        if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-';
            }))
            return std::nullopt;
    return parts[0];
}

// Values of the outside CI's contexts that a job here can read another way.
const std::map<std::string, std::string, std::less<>>& context_equivalents() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"github.output", "$MF_OUTPUTS"},
        {"github.step_summary", "$MF_SUMMARY"},
        {"github.sha", "$(git rev-parse HEAD)"},
        {"marrowfen.sha", "$(git rev-parse HEAD)"},
        {"runner.os", "$(uname -s)"},
        {"runner.arch", "$(uname -m)"},
    };
    return table;
}

// The k-th line at or after `first` (1-based) of `lines` holding `needle`, counting from 0;
// `first` itself when the text is not found as written (an escaped or folded scalar).
uint32_t line_of(const std::vector<std::string_view>& lines, uint32_t first, std::string_view needle, size_t nth) {
    size_t seen = 0;
    for (size_t i = first == 0 ? 0 : first - 1; i < lines.size(); ++i) {
        for (size_t at = lines[i].find(needle); at != std::string_view::npos; at = lines[i].find(needle, at + 1))
            if (seen++ == nth) return static_cast<uint32_t>(i + 1);
    }
    return first;
}

// Past this many a file's warnings are only counted: finding each one's line reads the file.
constexpr size_t kMaxListed = 100;
// A warning shows at most this much of the expression it names: the file's own text may be long.
constexpr size_t kMaxShown = 200;

std::string shown(std::string_view text) {
    if (text.size() <= kMaxShown) return std::string(text);
    return mw_core::utf8::cut(text, kMaxShown) + "\u2026";
}

struct Scanner {
    std::vector<std::string_view> lines;
    std::vector<std::string> out;
    std::set<std::pair<uint32_t, std::string>> said;  // a workflow env value is read once per job
    size_t unlisted = 0;

    void say(const YamlValue* node, std::string_view raw, size_t nth, std::string_view what, std::string_view where,
             const UnreadExpression& u) {
        if (out.size() >= kMaxListed) {
            ++unlisted;
            return;
        }
        const uint32_t line = line_of(lines, node->line, raw, nth);
        std::string text = fmt::format("{}{} in {} is left as written: {}", line ? fmt::format("line {}: ", line) : "",
                                       quote_text(shown(what)), shown(where), u.why);
        if (!u.instead.empty()) text += fmt::format("; write {} instead", shown(u.instead));
        if (said.emplace(line, text).second) out.push_back(std::move(text));
    }

    // Every "${{ … }}" of one text, found as the expansion finds them; with `shell`, also the
    // outside CI's variables no runner here sets.
    void scan(const YamlValue* node, std::string_view where, const StepTextScope& scope, bool shell,
              const std::set<std::string>& env_names) {
        if (!node) return;
        auto value = yaml_scalar_string(node);
        if (!value) return;
        const std::string_view text = *value;
        std::map<std::string, size_t> occurrences;
        size_t pos = 0;
        while (true) {
            size_t open = text.find("${{", pos);
            if (open == std::string_view::npos) break;
            size_t close = text.find("}}", open + 3);
            if (close == std::string_view::npos) break;
            const std::string raw(text.substr(open, close + 2 - open));
            const size_t nth = occurrences[raw]++;
            const std::string inner = mw_core::identity::trim(text.substr(open + 3, close - open - 3));
            if (auto u = unread_expression(inner, scope)) say(node, raw, nth, raw, where, *u);
            pos = close + 2;
        }
        if (!shell) return;
        for (size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
            size_t start = at + 1;
            const bool braced = start < text.size() && text[start] == '{';
            if (braced) ++start;
            size_t end = start;
            while (end < text.size() && is_ident(text.substr(end, 1))) ++end;
            if (end == start) continue;
            const std::string name(text.substr(start, end - start));
            if (env_names.contains(name)) continue;
            if (auto u = unset_ci_variable(name)) {
                const std::string raw(text.substr(at, end - at));
                const size_t nth = occurrences[raw]++;
                say(node, raw, nth, braced ? raw + "}" : raw, where, *u);
            }
        }
    }

    void scan_map(const YamlValue* node, std::string_view where, const StepTextScope& scope) {
        if (!node || !node->is_mapping()) return;
        for (const auto& [k, v] : node->entries) scan(&v, where, scope, false, {});
    }
};

std::set<std::string> env_keys(const YamlValue* node) {
    std::set<std::string> out;
    if (node && node->is_mapping())
        for (const auto& [k, _] : node->entries)
            if (auto key = yaml_scalar_string(k)) out.insert(*key);
    return out;
}

StepTextScope scope_of(std::string_view key, const WorkflowJob& job, bool inputs) {
    StepTextScope scope;
    scope.job = std::string(key);
    scope.combinations.clear();
    std::set<std::string> axes;
    for (const auto& [axis, values] : job.strategy.matrix)
        if (!values.empty()) axes.insert(axis);
    if (!axes.empty()) scope.combinations.push_back(axes);
    for (const auto& inc : job.strategy.include) {
        if (inc.empty()) continue;
        std::set<std::string> keys;
        for (const auto& [k, _] : inc) keys.insert(k);
        scope.combinations.push_back(std::move(keys));
    }
    if (scope.combinations.empty()) scope.combinations.emplace_back();
    for (const auto& n : job.needs.list()) scope.needs.insert(n);
    scope.inputs = inputs;
    return scope;
}

}  // namespace

std::optional<UnreadExpression> unread_expression(std::string_view inner, const StepTextScope& scope) {
    const auto root = root_of(inner);
    const std::string job = scope.job.empty() ? std::string("this job") : "job " + scope.job;
    if (!root)
        return UnreadExpression{"only references to matrix, secrets, inputs and needs outputs are substituted in step "
                                "text, not expressions",
                                {}};
    const auto parts = split_dots(inner);
    const std::string_view rest = inner.substr(root->size() + 1);
    auto equivalent = [&]() -> std::string {
        auto it = context_equivalents().find(inner);
        return it == context_equivalents().end() ? std::string() : it->second;
    };
    if (*root == "matrix") {
        const size_t lacking = static_cast<size_t>(std::count_if(
            scope.combinations.begin(), scope.combinations.end(),
            [&](const std::set<std::string>& keys) { return !keys.contains(std::string(rest)); }));
        if (lacking == 0) return std::nullopt;
        if (lacking == scope.combinations.size())
            return UnreadExpression{fmt::format("{} has no matrix key {}", job, rest), {}};
        return UnreadExpression{fmt::format("not every combination of {} has matrix key {}", job, rest), {}};
    }
    if (*root == "secrets") {
        // Any plain name is replaced, or removed when the repository has no such secret.
        if (is_ident(rest)) return std::nullopt;
        return UnreadExpression{"a secret's name takes only letters, digits and _", {}};
    }
    if (*root == "inputs") {
        if (scope.inputs && is_ident(rest)) return std::nullopt;
        if (!scope.inputs)
            return UnreadExpression{"inputs are substituted only in run and env of a dispatched or called workflow", {}};
        return UnreadExpression{"an input's name takes only letters, digits and _", {}};
    }
    if (*root == "needs") {
        if (parts.size() == 4 && parts[2] == "outputs") {
            if (scope.needs.contains(std::string(parts[1]))) return std::nullopt;
            return UnreadExpression{fmt::format("{} does not need {}", job, parts[1]),
                                    fmt::format("needs: [{}] in {}", parts[1], job)};
        }
        if (parts.size() == 3 && parts[2] == "result")
            return UnreadExpression{"a job's result is known to if: conditions, not to step text",
                                    fmt::format("if: needs.{}.result == 'success'", parts[1])};
        return UnreadExpression{"of needs, only needs.<job>.outputs.<name> is substituted in step text", {}};
    }
    if (*root == "env") {
        if (parts.size() == 2 && is_ident(rest))
            return UnreadExpression{"the env context is not substituted; the value is in the step's environment",
                                    fmt::format("${}", rest)};
        return UnreadExpression{"the env context is not substituted; the value is in the step's environment", {}};
    }
    if (*root == "steps")
        return UnreadExpression{"steps are known to if: conditions and job outputs, not to step text", {}};
    return UnreadExpression{fmt::format("the {} context is not substituted in step text", *root), equivalent()};
}

std::optional<UnreadExpression> unset_ci_variable(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"GITHUB_OUTPUT", "$MF_OUTPUTS"},
        {"GITHUB_STEP_SUMMARY", "$MF_SUMMARY"},
        {"GITHUB_ENV", ""},
        {"GITHUB_PATH", ""},
        {"GITHUB_SHA", "$(git rev-parse HEAD)"},
        {"GITHUB_WORKSPACE", ""},
        {"RUNNER_OS", "$(uname -s)"},
        {"RUNNER_TEMP", ""},
    };
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return UnreadExpression{fmt::format("no runner here sets {}", name), it->second};
}

std::vector<std::string> unread_expression_warnings(const YamlValue& doc, std::string_view text, const Workflow& wf) {
    Scanner s;
    for (std::string_view rest = text; !rest.empty();) {
        size_t nl = rest.find('\n');
        s.lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    const YamlValue* jobs = doc.get("jobs");
    if (!jobs || !jobs->is_mapping()) return {};
    const bool inputs = wf.triggers.workflow_dispatch.has_value() || wf.triggers.workflow_call.has_value();
    const std::set<std::string> wf_env = env_keys(doc.get("env"));
    for (const auto& [k, job_node] : jobs->entries) {
        auto id = yaml_scalar_string(k);
        if (!id) continue;
        auto parsed = wf.jobs.find(*id);
        if (parsed == wf.jobs.end() || parsed->second.uses) continue;
        const StepTextScope scope = scope_of(*id, parsed->second, inputs);
        // The workflow's env is substituted per job, before the job's own inputs are known.
        StepTextScope wf_scope = scope;
        wf_scope.inputs = false;
        s.scan_map(doc.get("env"), "the workflow's env", wf_scope);
        s.scan_map(job_node.get("env"), fmt::format("env of job {}", *id), scope);
        std::set<std::string> job_env = wf_env;
        job_env.merge(env_keys(job_node.get("env")));
        const YamlValue* steps = job_node.get("steps");
        if (!steps || !steps->is_sequence()) continue;
        for (size_t i = 0; i < steps->items.size(); ++i) {
            const YamlValue& step = steps->items[i];
            const std::string where = fmt::format("step {} of job {}", i + 1, *id);
            std::set<std::string> names = job_env;
            names.merge(env_keys(step.get("env")));
            s.scan(step.get("run"), where, scope, true, names);
            s.scan_map(step.get("env"), where, scope);
            // A called workflow's inputs reach its working directories; a dispatch's do not, nor
            // anyone's the `with:` of an action.
            StepTextScope fixed = scope;
            fixed.inputs = wf.triggers.workflow_call.has_value();
            s.scan(step.get("working-directory"), where, fixed, false, {});
            fixed.inputs = false;
            // Only the node's own actions read their `with:`; other actions are not run here.
            const auto uses = yaml_scalar_string(step.get("uses"));
            if (uses && uses->starts_with("marrowfen/")) s.scan_map(step.get("with"), where, fixed);
        }
    }
    if (s.unlisted)
        s.out.push_back(fmt::format("{} more expressions or variables left as written are not listed", s.unlisted));
    return std::move(s.out);
}

}  // namespace mw_compute::workflow
