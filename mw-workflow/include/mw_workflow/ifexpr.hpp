#pragma once
// The `if:` condition language of workflows: tokens, the syntax tree, values and their text form,
// and the writer that turns a tree back into condition text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw_compute::ifexpr {

enum class TokKind {
    Ident, Str, Num, Dot, LParen, RParen, Comma, Not, And, Or, Eq, NotEq, Less, Greater, LessEq, GreaterEq,
};

struct Tok {
    TokKind kind = TokKind::Dot;
    std::string text;  // Ident: the name; Str: the decoded text
    double num = 0;    // Num

    // Kinds equal and, for Ident and Str, texts equal; for Num, numbers compare equal.
    bool operator==(const Tok& other) const;
};

// The whole text as tokens, or nothing when a character cannot start a token, a literal is
// unterminated or a number does not convert.
std::optional<std::vector<Tok>> tokenize(std::string_view text);

enum class ExprKind {
    Null, Bool, Num, Str, Deref, Call, Not, And, Or, Eq, NotEq, Less, Greater, LessEq, GreaterEq,
};

struct Expr {
    ExprKind kind = ExprKind::Null;
    bool boolean = false;            // Bool
    double num = 0;                  // Num
    std::string text;                // Str: the text; Call: the function name
    std::vector<std::string> names;  // Deref: one or more names
    std::vector<Expr> args;          // Call: arguments; Not: one operand; binary nodes: two

    static Expr null();
    static Expr boolean_of(bool b);
    static Expr number(double n);
    static Expr string(std::string s);
    static Expr deref(std::vector<std::string> names);
    static Expr call(std::string name, std::vector<Expr> args);
    static Expr unary_not(Expr operand);
    static Expr binary(ExprKind kind, Expr left, Expr right);

    bool is_literal() const;
    bool is_comparison() const;
    bool is_logical() const;  // And or Or

    bool operator==(const Expr& other) const = default;
};

struct Val {
    enum class Kind { Null, Bool, Num, Str };
    Kind kind = Kind::Null;
    bool boolean = false;
    double num = 0;
    std::string str;

    static Val null() { return {}; }
    static Val of(bool b) { return {Kind::Bool, b, 0, {}}; }
    static Val of(double n) { return {Kind::Num, false, n, {}}; }
    static Val of(std::string s) { return {Kind::Str, false, 0, std::move(s)}; }

    // Null: empty; numbers whole and below 1e15 in size as integers, others as the shortest
    // decimal that reads back, never with an exponent.
    std::string stringify() const;
    bool truthy() const;

    bool operator==(const Val& other) const = default;
};

// Unicode white space trimmed from both ends.
std::string_view trim(std::string_view text);

// Removes one "${{ ... }}" wrapper, if present, and trims.
std::string_view unwrap(std::string_view text);

// Trims, tokenizes and parses; nothing on any failure, including an empty text, a nesting depth
// above 64 or tokens left over. Does not remove the wrapper.
std::optional<Expr> parse_expr(std::string_view text);

// Whether the condition (wrapper allowed) is non-empty and parses.
bool is_valid(std::string_view text);

// Condition text that parse_expr reads back into the same tree.
std::string serialize(const Expr& e);
// One operand of `parent`, in parentheses where the tree would otherwise read back differently.
std::string serialize_atom(const Expr& operand, ExprKind parent);

// A single-quoted literal: "'" and "\" are escaped so that the literal reads back as `text`.
std::string quote_literal(std::string_view text);

}  // namespace mw_compute::ifexpr
