#include "mw_workflow/ifexpr_eval.hpp"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mw_core/utf8.hpp"

namespace mw_compute::ifexpr {

namespace {

const std::string* find(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

const std::string* find2(const std::map<std::string, std::map<std::string, std::string>>& m,
                         const std::string& outer, const std::string& inner) {
    auto it = m.find(outer);
    return it == m.end() ? nullptr : find(it->second, inner);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// A decimal number: optional sign, digits with an optional fraction and optional exponent, or
// inf, infinity and nan in any case. Nothing for any other text.
std::optional<double> read_number(std::string_view s) {
    bool negative = !s.empty() && s[0] == '-';
    std::string_view body = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity"))
        return negative ? -INFINITY : INFINITY;
    if (equals_ignoring_ascii_case(body, "nan")) return std::copysign(std::nan(""), negative ? -1.0 : 1.0);
    size_t i = 0;
    size_t int_digits = 0, frac_digits = 0;
    while (i < body.size() && digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && digit(body[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < body.size() && digit(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // strtod rounds correctly and saturates to infinity or zero; the C locale keeps "." the point.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    std::string copy(s);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

std::optional<double> as_number(const Val& v) {
    switch (v.kind) {
    case Val::Kind::Null: return std::nullopt;
    case Val::Kind::Bool: return v.boolean ? 1.0 : 0.0;
    case Val::Kind::Num: return v.num;
    case Val::Kind::Str: return read_number(trim(v.str));
    }
    return std::nullopt;
}

// IEEE total order as an integer key: negative zero below zero, NaNs beyond the infinities.
int64_t total_order_key(double d) {
    int64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

bool values_equal(const Val& a, const Val& b) {
    if (a.kind == Val::Kind::Num && b.kind == Val::Kind::Num) return a.num == b.num;
    return mw_core::utf8::to_lower(a.stringify()) == mw_core::utf8::to_lower(b.stringify());
}

// Negative, zero or positive as a is below, equal to or above b.
int order(const Val& a, const Val& b) {
    auto x = as_number(a);
    auto y = as_number(b);
    if (x && y) {
        auto kx = total_order_key(*x), ky = total_order_key(*y);
        return kx < ky ? -1 : kx > ky ? 1 : 0;
    }
    return a.stringify().compare(b.stringify());
}

Val call(const Expr& e, const IfContext& ctx) {
    const std::string& name = e.text;
    if (name == "always") return Val::of(true);
    if (name == "success") return Val::of(ctx.success);
    if (name == "failure") return Val::of(ctx.failure);
    if (name == "cancelled") return Val::of(ctx.cancelled);
    if (name != "contains" && name != "startsWith" && name != "endsWith") return Val::null();
    if (e.args.size() != 2) return Val::null();
    auto hay = mw_core::utf8::to_lower(eval_node(e.args[0], ctx).stringify());
    auto needle = mw_core::utf8::to_lower(eval_node(e.args[1], ctx).stringify());
    if (name == "contains") return Val::of(hay.find(needle) != std::string::npos);
    if (name == "startsWith") return Val::of(hay.starts_with(needle));
    return Val::of(hay.ends_with(needle));
}

}  // namespace

std::optional<std::string_view> deref_root_name(const std::vector<std::string>& names) {
    static constexpr std::string_view roots[] = {"env", "needs", "steps", "inputs", "matrix", "marrowfen"};
    if (names.empty()) return std::nullopt;
    for (auto r : roots)
        if (names[0] == r) return r;
    return std::nullopt;
}

std::optional<std::string> resolve_deref(const std::vector<std::string>& n, const IfContext& ctx) {
    const std::string* found = nullptr;
    if (n.size() == 2) {
        if (n[0] == "env") found = find(ctx.env, n[1]);
        else if (n[0] == "inputs") found = find(ctx.inputs, n[1]);
        else if (n[0] == "matrix") found = find(ctx.matrix, n[1]);
        else if (n[0] == "marrowfen") found = find(ctx.marrowfen, n[1]);
    } else if (n.size() == 3) {
        if (n[0] == "needs" && n[2] == "result") found = find(ctx.needs_results, n[1]);
        else if (n[0] == "steps" && n[2] == "outcome") found = find2(ctx.steps, n[1], "outcome");
    } else if (n.size() == 4 && n[2] == "outputs") {
        if (n[0] == "needs") found = find2(ctx.needs_outputs, n[1], n[3]);
        else if (n[0] == "steps") found = find2(ctx.steps, n[1], n[3]);
    }
    if (!found) return std::nullopt;
    return *found;
}

Val eval_node(const Expr& e, const IfContext& ctx) {
    switch (e.kind) {
    case ExprKind::Null: return Val::null();
    case ExprKind::Bool: return Val::of(e.boolean);
    case ExprKind::Num: return Val::of(e.num);
    case ExprKind::Str: return Val::of(e.text);
    case ExprKind::Deref: {
        auto text = resolve_deref(e.names, ctx);
        return text ? Val::of(std::move(*text)) : Val::null();
    }
    case ExprKind::Call: return call(e, ctx);
    case ExprKind::Not: return Val::of(!eval_node(e.args[0], ctx).truthy());
    case ExprKind::And: return Val::of(eval_node(e.args[0], ctx).truthy() && eval_node(e.args[1], ctx).truthy());
    case ExprKind::Or: return Val::of(eval_node(e.args[0], ctx).truthy() || eval_node(e.args[1], ctx).truthy());
    default: break;
    }
    Val left = eval_node(e.args[0], ctx);
    Val right = eval_node(e.args[1], ctx);
    switch (e.kind) {
    case ExprKind::Eq: return Val::of(values_equal(left, right));
    case ExprKind::NotEq: return Val::of(!values_equal(left, right));
    case ExprKind::Less: return Val::of(order(left, right) < 0);
    case ExprKind::Greater: return Val::of(order(left, right) > 0);
    case ExprKind::LessEq: return Val::of(order(left, right) <= 0);
    case ExprKind::GreaterEq: return Val::of(order(left, right) >= 0);
    default: return Val::null();
    }
}

bool eval(std::string_view text, const IfContext& ctx) {
    auto inner = unwrap(text);
    if (inner.empty()) return false;
    auto tree = parse_expr(inner);
    return tree && eval_node(*tree, ctx).truthy();
}

Expr fold_compare(const Expr& left, const Expr& right, const IfContext& ctx, bool is_eq) {
    Expr l = fold_with_context(left, ctx);
    Expr r = fold_with_context(right, ctx);
    using K = ExprKind;
    std::optional<bool> equal;
    if (l.kind == K::Null && r.kind == K::Null) equal = true;
    else if (l.kind == K::Null && r.kind == K::Str) equal = r.text.empty();
    else if (l.kind == K::Str && r.kind == K::Null) equal = l.text.empty();
    else if (l.kind == K::Bool && r.kind == K::Bool) equal = l.boolean == r.boolean;
    else if (l.kind == K::Num && r.kind == K::Num) equal = l.num == r.num;
    else if (l.kind == K::Str && r.kind == K::Str)
        equal = mw_core::utf8::to_lower(l.text) == mw_core::utf8::to_lower(r.text);
    if (equal) return Expr::boolean_of(*equal == is_eq);
    return Expr::binary(is_eq ? K::Eq : K::NotEq, std::move(l), std::move(r));
}

Expr fold_with_context(const Expr& e, const IfContext& ctx) {
    switch (e.kind) {
    case ExprKind::Eq:
    case ExprKind::NotEq: return fold_compare(e.args[0], e.args[1], ctx, e.kind == ExprKind::Eq);
    case ExprKind::And:
    case ExprKind::Or: {
        Expr l = fold_with_context(e.args[0], ctx);
        Expr r = fold_with_context(e.args[1], ctx);
        if (l.kind == ExprKind::Bool && r.kind == ExprKind::Bool)
            return Expr::boolean_of(e.kind == ExprKind::And ? l.boolean && r.boolean : l.boolean || r.boolean);
        return Expr::binary(e.kind, std::move(l), std::move(r));
    }
    case ExprKind::Not: {
        Expr operand = fold_with_context(e.args[0], ctx);
        if (operand.kind == ExprKind::Bool) return Expr::boolean_of(!operand.boolean);
        return Expr::unary_not(std::move(operand));
    }
    case ExprKind::Deref: {
        auto text = resolve_deref(e.names, ctx);
        return text ? Expr::string(std::move(*text)) : e;
    }
    case ExprKind::Call: {
        std::vector<Expr> args;
        for (const auto& a : e.args) args.push_back(fold_with_context(a, ctx));
        return Expr::call(e.text, std::move(args));
    }
    default: return e;  // literals and the ordering comparisons
    }
}

Expr simplify(const Expr& e) {
    auto is_bool = [](const Expr& x, bool b) { return x.kind == ExprKind::Bool && x.boolean == b; };
    switch (e.kind) {
    case ExprKind::And:
    case ExprKind::Or: {
        // `absorbing` decides the node; `neutral` drops out.
        bool absorbing = e.kind == ExprKind::Or;
        Expr l = simplify(e.args[0]);
        Expr r = simplify(e.args[1]);
        if (is_bool(l, absorbing) || is_bool(r, absorbing)) return Expr::boolean_of(absorbing);
        if (is_bool(l, !absorbing)) return r;
        if (is_bool(r, !absorbing)) return l;
        return Expr::binary(e.kind, std::move(l), std::move(r));
    }
    case ExprKind::Not: {
        Expr operand = simplify(e.args[0]);
        if (operand.kind == ExprKind::Bool) return Expr::boolean_of(!operand.boolean);
        if (operand.kind == ExprKind::Not) return std::move(operand.args[0]);
        return Expr::unary_not(std::move(operand));
    }
    case ExprKind::Call: {
        std::vector<Expr> args;
        for (const auto& a : e.args) args.push_back(simplify(a));
        return Expr::call(e.text, std::move(args));
    }
    default: return e;
    }
}

std::string fold_constants(std::string_view text) {
    auto tree = parse_expr(unwrap(text));
    if (!tree) return "false";
    return serialize(simplify(fold_with_context(*tree, IfContext{})));
}

bool mentions_call(const Expr& e, std::string_view name) {
    if (e.kind == ExprKind::Call && e.text == name) return true;
    return std::any_of(e.args.begin(), e.args.end(), [&](const Expr& a) { return mentions_call(a, name); });
}

bool mentions_deref_root(const Expr& e, std::string_view root) {
    if (e.kind == ExprKind::Deref && !e.names.empty() && e.names[0] == root) return true;
    return std::any_of(e.args.begin(), e.args.end(), [&](const Expr& a) { return mentions_deref_root(a, root); });
}

bool mentions_steps(std::string_view text) {
    auto tree = parse_expr(unwrap(text));
    return tree && mentions_deref_root(*tree, "steps");
}

bool mentions_cancelled(std::string_view text) {
    auto tree = parse_expr(unwrap(text));
    return tree && mentions_call(*tree, "cancelled");
}

void collect_steps_refs(const Expr& e, std::vector<std::string>& out) {
    if (e.kind == ExprKind::Deref && e.names.size() >= 2 && e.names[0] == "steps") out.push_back(e.names[1]);
    for (const auto& a : e.args) collect_steps_refs(a, out);
}

std::vector<std::string> steps_refs(std::string_view text) {
    std::vector<std::string> out;
    if (auto tree = parse_expr(unwrap(text))) collect_steps_refs(*tree, out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace mw_compute::ifexpr
