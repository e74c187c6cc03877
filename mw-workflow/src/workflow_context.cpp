#include "mw_workflow/workflow_context.hpp"

#include <fmt/format.h>

#include <optional>
#include <type_traits>

#include "mw_workflow/ifexpr_shell.hpp"
#include "mw_core/identity.hpp"

namespace mw_compute::workflow {

namespace {

bool is_ident(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Calls `visit(inner)` for each "${{" that has a "}}" after it, with the trimmed text between
// (and, for a visit that takes two, the text between as written). A visit that answers a replacement consumes the reference; otherwise the scan goes on just
// after the "${{", so a reference nested in an unrelated one is still seen.
template <class Visit>
std::string rewrite_refs(std::string_view text, Visit&& visit) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t open = text.find("${{", pos);
        if (open == std::string_view::npos) break;
        size_t close = text.find("}}", open + 3);
        if (close == std::string_view::npos) break;
        std::string inner = mw_core::identity::trim(text.substr(open + 3, close - open - 3));
        std::optional<std::string> replacement;
        if constexpr (std::is_invocable_v<Visit, std::string_view, std::string_view>)
            replacement = visit(std::string_view(inner), text.substr(open + 3, close - open - 3));
        else
            replacement = visit(std::string_view(inner));
        if (replacement) {
            out.append(text.substr(pos, open - pos));
            out += *replacement;
            pos = close + 2;
        } else {
            out.append(text.substr(pos, open + 3 - pos));
            pos = open + 3;
        }
    }
    out.append(text.substr(pos));
    return out;
}

// The name after "root." in a reference's inside, when it has one.
std::optional<std::string_view> name_under(std::string_view inner, std::string_view root) {
    if (inner.size() <= root.size() + 1 || !inner.starts_with(root) || inner[root.size()] != '.') return std::nullopt;
    return inner.substr(root.size() + 1);
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t dot; (dot = s.find('.', start)) != std::string_view::npos; start = dot + 1)
        parts.push_back(s.substr(start, dot - start));
    parts.push_back(s.substr(start));
    return parts;
}

}  // namespace

std::string substitute_matrix(std::string_view text, const ContextValues& combination) {
    if (combination.empty()) return std::string(text);
    return rewrite_refs(text, [&](std::string_view inner) -> std::optional<std::string> {
        auto name = name_under(inner, "matrix");
        if (!name) return std::nullopt;
        auto it = combination.find(std::string(*name));
        if (it == combination.end()) return std::nullopt;
        return it->second;
    });
}

std::string substitute_context(std::string_view text, const ContextValues& values, std::string_view root) {
    return rewrite_refs(text, [&](std::string_view inner, std::string_view raw) -> std::optional<std::string> {
        auto name = name_under(inner, root);
        if (!name) return std::nullopt;
        // Only the two plain spellings take the value; any other spelling of a plain name is dropped.
        bool plain = raw == inner || (raw.size() == inner.size() + 2 && raw.front() == ' ' && raw.back() == ' ');
        if (auto it = values.find(std::string(*name)); it != values.end() && plain) return it->second;
        if (is_ident(*name)) return std::string();
        return std::nullopt;
    });
}

std::vector<std::string> context_refs(std::string_view text, std::string_view root) {
    std::vector<std::string> out;
    rewrite_refs(text, [&](std::string_view inner) -> std::optional<std::string> {
        auto name = name_under(inner, root);
        if (!name || !is_ident(*name)) return std::nullopt;
        out.emplace_back(*name);
        return std::string();
    });
    return out;
}

std::expected<void, ContextError> check_context_refs(const WorkflowJob& job, std::string_view key, const ContextValues& inputs,
                                                     const ContextValues& secrets) {
    std::vector<std::string_view> texts;
    auto add_map = [&](const std::map<std::string, std::string>& m) {
        for (const auto& [_, v] : m) texts.push_back(v);
    };
    texts.push_back(job.name);
    add_map(job.env);
    if (job.if_expr) texts.push_back(*job.if_expr);
    for (const auto& [_, service] : job.services) {
        texts.push_back(service.image);
        add_map(service.env);
    }
    if (job.container) {
        texts.push_back(job.container->image);
        add_map(job.container->env);
        if (job.container->credentials) {
            texts.push_back(job.container->credentials->username);
            texts.push_back(job.container->credentials->password);
        }
    }
    for (const auto& step : job.steps) {
        texts.push_back(step.name);
        if (step.run) texts.push_back(*step.run);
        add_map(step.env);
        if (step.if_expr) texts.push_back(*step.if_expr);
    }
    for (auto text : texts) {
        for (const auto& name : context_refs(text, "inputs"))
            if (!inputs.contains(name))
                return std::unexpected(ContextError(fmt::format("job {} references undeclared input {}", key, name)));
        for (const auto& name : context_refs(text, "secrets"))
            if (!secrets.contains(name))
                return std::unexpected(ContextError(fmt::format("job {} references unknown secret {}", key, name)));
    }
    return {};
}

std::string lift_needs_outputs(std::string_view script, std::map<std::string, std::string>& env,
                               bool in_single_quotes) {
    return rewrite_refs(script, [&](std::string_view inner) -> std::optional<std::string> {
        auto parts = split_dots(inner);
        if (parts.size() != 4 || parts[0] != "needs" || parts[1].empty() || parts[2] != "outputs" || parts[3].empty())
            return std::nullopt;
        std::string ref = fmt::format("${{{{ needs.{}.outputs.{} }}}}", parts[1], parts[3]);
        std::string base = fmt::format("MF_NEEDS_{}_OUTPUTS_{}", ifexpr::sanitize_step_id(parts[1]),
                                       ifexpr::sanitize_step_id(parts[3]));
        std::string var = base;
        for (int n = 2;; ++n) {
            auto [it, inserted] = env.try_emplace(var, ref);
            if (inserted || it->second == ref) break;
            var = fmt::format("{}_{}", base, n);
        }
        return in_single_quotes ? fmt::format("'\"${{{}}}\"'", var) : fmt::format("${{{}}}", var);
    });
}

std::string lift_inputs(std::string_view script, const ContextValues& inputs, std::map<std::string, std::string>& env) {
    std::set<std::string> chosen;
    return lift_inputs(script, inputs, env, {}, chosen);
}

std::string lift_inputs(std::string_view script, const ContextValues& inputs, std::map<std::string, std::string>& env,
                        const std::set<std::string>& reserved, std::set<std::string>& chosen) {
    return rewrite_refs(script, [&](std::string_view inner) -> std::optional<std::string> {
        auto name = name_under(inner, "inputs");
        if (!name) return std::nullopt;
        auto it = inputs.find(std::string(*name));
        if (it == inputs.end() && !is_ident(*name)) return std::nullopt;
        const std::string value = it == inputs.end() ? std::string() : it->second;
        const std::string base = fmt::format("MF_INPUT_{}", ifexpr::sanitize_step_id(*name));
        std::string var = base;
        for (int n = 2;; ++n) {
            if (!reserved.contains(var)) {
                auto [slot, inserted] = env.try_emplace(var, value);
                if (inserted || slot->second == value) break;
            }
            var = fmt::format("{}_{}", base, n);
        }
        chosen.insert(var);
        return fmt::format("${{{}}}", var);
    });
}

}  // namespace mw_compute::workflow
