#include "mw_workflow/ifexpr_shell.hpp"

#include <algorithm>

namespace mw_compute::ifexpr {

namespace {

bool is_shell_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_shell_ident_char(char c) { return is_shell_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

bool substitutable(const std::vector<std::string>& names, const std::vector<std::string>& roots) {
    auto root = deref_root_name(names);
    return root && std::find(roots.begin(), roots.end(), *root) != roots.end();
}

std::string value_text(const std::vector<std::string>& names, const IfContext& ctx, bool quote) {
    std::string value = resolve_deref(names, ctx).value_or(std::string());
    return quote ? quote_literal(value) : value;
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string sanitize_step_id(std::string_view id) {
    std::string out;
    for (char c : id) {
        auto b = static_cast<unsigned char>(c);
        if ((b & 0xc0) == 0x80) continue;  // the rest of a character already written
        if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
        else out += '_';
    }
    return out;
}

std::optional<std::string> compile_shell_operand(const Expr& e) {
    switch (e.kind) {
    case ExprKind::Bool: return e.boolean ? "true" : "false";
    case ExprKind::Num: return Val::of(e.num).stringify();
    case ExprKind::Str: return shell_single_quote(e.text);
    case ExprKind::Deref: break;
    default: return std::nullopt;
    }
    const auto& n = e.names;
    if (n.size() == 4 && n[0] == "steps" && n[2] == "outputs")
        return "\"$(mf_step_output " + shell_single_quote(n[1]) + " " + shell_single_quote(n[3]) + ")\"";
    if (n.size() == 3 && n[0] == "steps" && n[2] == "outcome")
        return "\"${MF_STEP_" + sanitize_step_id(n[1]) + "_OUTCOME:-}\"";
    return std::nullopt;
}

std::optional<std::string> compile_shell_eq(const Expr& left, const Expr& right, bool not_equal) {
    auto l = compile_shell_operand(left);
    if (!l) return std::nullopt;
    auto r = compile_shell_operand(right);
    if (!r) return std::nullopt;
    auto lower = [](const std::string& word) {
        return "\"$(printf '%s' " + word + " | tr '[:upper:]' '[:lower:]')\"";
    };
    return "[ " + lower(*l) + (not_equal ? " != " : " = ") + lower(*r) + " ]";
}

std::optional<std::string> compile_shell_branch(const Expr& operand) {
    auto inner = compile_shell_node(operand);
    if (!inner) return std::nullopt;
    return operand.is_logical() ? "( " + *inner + " )" : *inner;
}

std::optional<std::string> compile_shell_node(const Expr& e) {
    switch (e.kind) {
    case ExprKind::Null: return "false";
    case ExprKind::Bool: return e.boolean ? "true" : "false";
    case ExprKind::Num: return e.num == 0 ? "false" : "true";
    case ExprKind::Str:
    case ExprKind::Deref: {
        auto word = compile_shell_operand(e);
        if (!word) return std::nullopt;
        return "[ -n " + *word + " ]";
    }
    case ExprKind::Call:
        if (!e.args.empty()) return std::nullopt;
        if (e.text == "always") return "true";
        if (e.text == "success") return "[ \"$MF_FAILED\" -eq 0 ]";
        if (e.text == "failure") return "[ \"$MF_FAILED\" -ne 0 ]";
        if (e.text == "cancelled") return "false";
        return std::nullopt;
    case ExprKind::Not: {
        auto inner = compile_shell_node(e.args[0]);
        if (!inner) return std::nullopt;
        return "! ( " + *inner + " )";
    }
    case ExprKind::And:
    case ExprKind::Or: {
        auto l = compile_shell_branch(e.args[0]);
        if (!l) return std::nullopt;
        auto r = compile_shell_branch(e.args[1]);
        if (!r) return std::nullopt;
        return *l + (e.kind == ExprKind::And ? " && " : " || ") + *r;
    }
    case ExprKind::Eq:
    case ExprKind::NotEq: return compile_shell_eq(e.args[0], e.args[1], e.kind == ExprKind::NotEq);
    default: return std::nullopt;  // ordering has no faithful shell test
    }
}

std::optional<std::string> compile_shell_guard(std::string_view text) {
    auto tree = parse_expr(unwrap(text));
    if (!tree) return std::nullopt;
    return compile_shell_node(simplify(*tree));
}

// White space of the condition language, or a byte of a non-ASCII character (which elsewhere
// than in white space does not parse).
static bool is_space_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
           static_cast<unsigned char>(c) >= 0x80;
}

std::string substitute_roots_quoted(std::string_view text, const IfContext& ctx,
                                    const std::vector<std::string>& roots, bool quote) {
    std::string out;
    size_t i = 0;
    bool after_dot = false;
    while (i < text.size()) {
        if (text.substr(i).starts_with("${{")) {
            after_dot = false;
            size_t close = text.find("}}", i + 3);
            if (close == std::string_view::npos) {
                out += '$';
                ++i;
                continue;
            }
            std::string_view inner = text.substr(i + 3, close - i - 3);
            auto tree = parse_expr(inner);
            if (tree && tree->kind == ExprKind::Deref && substitutable(tree->names, roots))
                out += value_text(tree->names, ctx, quote);
            else
                out.append(text.substr(i, close + 2 - i));
            i = close + 2;
            continue;
        }
        char c = text[i];
        if (!is_shell_letter(c) && c != '_') {
            // A chain after a dot and white space continues a longer reference, as in
            // "a. steps.x.y": replacing its tail would break the whole reference. Bytes of
            // non-ASCII characters count as white space here; elsewhere they do not parse.
            if (c == '.')
                after_dot = true;
            else if (!is_space_byte(c))
                after_dot = false;
            out += c;
            ++i;
            continue;
        }
        std::vector<std::string> names;
        size_t j = i;
        for (;;) {
            size_t start = j;
            while (j < text.size() && is_shell_ident_char(text[j])) ++j;
            names.emplace_back(text.substr(start, j - start));
            if (j + 1 < text.size() && text[j] == '.' && (is_shell_letter(text[j + 1]) || text[j + 1] == '_')) {
                ++j;
                continue;
            }
            break;
        }
        bool is_call = j < text.size() && text[j] == '(';
        // Likewise a chain that white space and a dot continue, as in "matrix.os .x".
        size_t next = j;
        while (next < text.size() && is_space_byte(text[next])) ++next;
        bool continued = next < text.size() && text[next] == '.';
        if (!is_call && !after_dot && !continued && names.size() >= 2 && substitutable(names, roots))
            out += value_text(names, ctx, quote);
        else
            out.append(text.substr(i, j - i));
        after_dot = false;
        i = j;
    }
    return out;
}

std::string substitute_roots(std::string_view text, const IfContext& ctx, const std::vector<std::string>& roots) {
    return substitute_roots_quoted(text, ctx, roots, true);
}

std::string settle_condition(std::string_view text, const IfContext& ctx, const std::vector<std::string>& roots) {
    const std::string_view trimmed = trim(text);
    std::string_view inner = trimmed;
    if (trimmed.size() >= 5 && trimmed.starts_with("${{") && trimmed.ends_with("}}")) {
        inner = unwrap(trimmed);
        // Two wrappers ("${{ a }} && ${{ b }}") do not parse either way: leave such a text alone.
        if (!parse_expr(inner)) return std::string(text);
    }
    std::string settled = substitute_roots_quoted(inner, ctx, roots, true);
    return settled == inner ? std::string(text) : settled;
}

}  // namespace mw_compute::ifexpr
