#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "mw_workflow/ifexpr.hpp"

using namespace mw_compute::ifexpr;

namespace {

// Trees in the notation Kind(operand, ...): references bare, texts in quotes, numbers after "#",
// calls as name[args].
std::string show(const Expr& e) {
    static const char* const names[] = {"Null", "Bool", "Num", "Str", "Deref", "Call", "Not", "And",
                                        "Or", "Eq", "NotEq", "Less", "Greater", "LessEq", "GreaterEq"};
    auto list = [](const std::vector<Expr>& args) {
        std::string out;
        for (const auto& a : args) out += (out.empty() ? "" : ", ") + show(a);
        return out;
    };
    switch (e.kind) {
    case ExprKind::Null: return "null";
    case ExprKind::Bool: return e.boolean ? "true" : "false";
    case ExprKind::Num: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "#%.17g", e.num);
        return buf;
    }
    case ExprKind::Str: return "'" + e.text + "'";
    case ExprKind::Deref: {
        std::string out;
        for (const auto& n : e.names) out += (out.empty() ? "" : ".") + n;
        return out;
    }
    case ExprKind::Call: return e.text + "[" + list(e.args) + "]";
    default: return std::string(names[static_cast<int>(e.kind)]) + "(" + list(e.args) + ")";
    }
}

std::string parsed(std::string_view text) {
    auto e = parse_expr(unwrap(text));
    return e ? show(*e) : "<none>";
}

TEST(IfexprSyntax, ParsesIntoTrees) {
    const std::pair<const char*, const char*> cases[] = {
        {"${{ true }}", "true"},
        {"true", "true"},
        {"  ${{true}}  ", "true"},
        {"false", "false"},
        {"null", "null"},
        {"True", "True"},
        {"NULL", "NULL"},
        {"!a == b", "Eq(Not(a), b)"},
        {"a || b && c", "Or(a, And(b, c))"},
        {"a < b == c", "Eq(Less(a, b), c)"},
        {"a == b == c", "Eq(Eq(a, b), c)"},
        {"a && b && c || d", "Or(And(And(a, b), c), d)"},
        {"(a || b) && c", "And(Or(a, b), c)"},
        {"((a))", "a"},
        {"a != b", "NotEq(a, b)"},
        {"a <= 1 >= 2 > 3", "Greater(GreaterEq(LessEq(a, #1), #2), #3)"},
        {"'it''s'", "'it's'"},
        {"\"it''s\"", "'it''s'"},
        {"'a\\nb\\tc\\\\d\\'e\\\"f\\qg'", "'a\nb\tc\\d'e\"fqg'"},
        {"\"say 'hi'\"", "'say 'hi''"},
        {"'caf\xc3\xa9'", "'caf\xc3\xa9'"},
        {"1.5", "#1.5"},
        {"2.", "#2"},
        {"007", "#7"},
        {"a-b", "a-b"},
        {"needs.build-1.result", "needs.build-1.result"},
        {"_x.y_z", "_x.y_z"},
        {"f()", "f[]"},
        {"f(a, b)", "f[a, b]"},
        {"contains(matrix.os, 'linux')", "contains[matrix.os, 'linux']"},
        {"f(g(x), (a || b))", "f[g[x], Or(a, b)]"},
        {"a\xc2\xa0&&\xe3\x80\x80" "b\t\n", "And(a, b)"},
        {"!!x", "Not(Not(x))"},
    };
    for (const auto& [text, tree] : cases) EXPECT_EQ(parsed(text), tree) << text;
}

TEST(IfexprSyntax, RefusesMalformedText) {
    const char* cases[] = {
        "", "   ", "${{}}", "${{   }}", "${{ a }", "${{ ${{ a }} }}", "1.2.3", "1..", "-1", "a - b",
        "needs.1", "x.", "x.'y'", "f(a,)", "f(a b)", "f(a", "f(,a)", "a b", "(a))", "(a", "true.x",
        "a & b", "a | b", "a = b", "$a", "{a}", "[a]", "a * b", "a + b", "caf\xc3\xa9", "'open",
        "\"open", "'ends in backslash\\", "a ==", "&& a", "!", "()", "a.b.", "a, b", "\xff",
    };
    for (const char* text : cases) {
        EXPECT_EQ(parsed(text), "<none>") << text;
        EXPECT_FALSE(is_valid(text)) << text;
    }
}

TEST(IfexprSyntax, ValidityUnwrapsOnce) {
    EXPECT_TRUE(is_valid("${{ a == 'b' }}"));
    EXPECT_TRUE(is_valid("  a  "));
    EXPECT_FALSE(is_valid("${{ ${{ a }} }}"));
    // parse_expr itself leaves the wrapper alone.
    EXPECT_FALSE(parse_expr("${{ a }}").has_value());
}

TEST(IfexprSyntax, NestingLimit) {
    auto parens = [](int n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
    EXPECT_TRUE(is_valid(parens(9)));
    EXPECT_FALSE(is_valid(parens(10)));
    auto nots = [](int n) { return std::string(n, '!') + "a"; };
    EXPECT_TRUE(is_valid(nots(58)));
    EXPECT_FALSE(is_valid(nots(59)));
    // Argument lists deepen the count as parentheses do.
    auto calls = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "f(";
        return s + "a" + std::string(n, ')');
    };
    EXPECT_TRUE(is_valid(calls(9)));
    EXPECT_FALSE(is_valid(calls(10)));
    // Flat chains do not.
    std::string chain = "a";
    for (int i = 0; i < 500; ++i) chain += " && a";
    EXPECT_TRUE(is_valid(chain));
    // Far past the limit the parser still answers.
    EXPECT_FALSE(is_valid(std::string(100000, '(')));
    EXPECT_FALSE(is_valid(std::string(100000, '!') + "a"));
}

TEST(IfexprSyntax, TokensCompareByKindAndPayload) {
    auto toks = tokenize("a 'a' 1.0 1 . ( ) , ! && || == != < > <= >=");
    ASSERT_TRUE(toks.has_value());
    const TokKind kinds[] = {TokKind::Ident, TokKind::Str, TokKind::Num, TokKind::Num, TokKind::Dot,
                             TokKind::LParen, TokKind::RParen, TokKind::Comma, TokKind::Not, TokKind::And,
                             TokKind::Or, TokKind::Eq, TokKind::NotEq, TokKind::Less, TokKind::Greater,
                             TokKind::LessEq, TokKind::GreaterEq};
    ASSERT_EQ(toks->size(), std::size(kinds));
    for (size_t i = 0; i < toks->size(); ++i) EXPECT_EQ((*toks)[i].kind, kinds[i]) << i;
    EXPECT_EQ((*toks)[2], (*toks)[3]);
    EXPECT_FALSE((*toks)[0] == (*toks)[1]);
    EXPECT_EQ((Tok{TokKind::Dot, "x", 1}), (Tok{TokKind::Dot, "y", 2}));
    EXPECT_FALSE((Tok{TokKind::Ident, "x", 0}) == (Tok{TokKind::Ident, "y", 0}));
}

TEST(IfexprSyntax, ValueTextForms) {
    // Expected texts of the non-integral numbers from Python's repr (shortest round trip).
    const std::pair<double, const char*> cases[] = {
        {3.0, "3"},
        {-0.0, "0"},
        {-42.0, "-42"},
        {0.25, "0.25"},
        {0.5, "0.5"},
        {1e15, "1000000000000000"},
        {-1e15, "-1000000000000000"},
        {999999999999999.0, "999999999999999"},
        {1e-7, "0.0000001"},
        {2.5e-10, "0.00000000025"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789012345.5, "123456789012345.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::nan(""), "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(Val::of(n).stringify(), text) << n;
    EXPECT_EQ(Val::of(1e300).stringify(), "1" + std::string(300, '0'));
    EXPECT_EQ(Val::null().stringify(), "");
    EXPECT_EQ(Val::of(true).stringify(), "true");
    EXPECT_EQ(Val::of(false).stringify(), "false");
    EXPECT_EQ(Val::of(std::string("x y")).stringify(), "x y");
}

TEST(IfexprSyntax, WritesTreesBack) {
    auto a = Expr::deref({"a"});
    auto b = Expr::deref({"b"});
    auto c = Expr::deref({"c"});
    const std::pair<Expr, const char*> cases[] = {
        {Expr::binary(ExprKind::And, Expr::binary(ExprKind::Or, a, b), c), "(a || b) && c"},
        {Expr::unary_not(Expr::binary(ExprKind::Eq, a, b)), "!(a == b)"},
        {Expr::binary(ExprKind::Less, Expr::binary(ExprKind::Eq, a, b), c), "(a == b) < c"},
        {Expr::binary(ExprKind::Eq, a, Expr::binary(ExprKind::NotEq, b, c)), "a == (b != c)"},
        {Expr::binary(ExprKind::And, Expr::binary(ExprKind::Eq, a, b), c), "a == b && c"},
        {Expr::binary(ExprKind::Eq, Expr::unary_not(a), b), "!a == b"},
        {Expr::unary_not(Expr::binary(ExprKind::And, a, b)), "!(a && b)"},
        {Expr::unary_not(Expr::unary_not(a)), "!!a"},
        {Expr::call("contains", {Expr::deref({"matrix", "os"}), Expr::string("linux")}),
         "contains(matrix.os, 'linux')"},
        {Expr::call("always", {}), "always()"},
        {Expr::binary(ExprKind::GreaterEq, Expr::number(2.5), Expr::null()), "2.5 >= null"},
        {Expr::binary(ExprKind::Or, Expr::boolean_of(true), Expr::boolean_of(false)), "true || false"},
        {Expr::string("it's"), "'it''s'"},
        {Expr::string("C:\\new"), "'C:\\\\new'"},
    };
    for (const auto& [tree, text] : cases) {
        EXPECT_EQ(serialize(tree), text);
        auto back = parse_expr(serialize(tree));
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, tree) << text;
    }
}

TEST(IfexprSyntax, WrittenTextReadsBackToTheSameTree) {
    const char* cases[] = {
        "a == b == c", "a == (b == c)", "!(a < b) <= !c", "(a || b) && (c || d)", "a || b || c",
        "a || (b || c)", "f((a && b), !(c != d), 'x''y', \"q\\\\\")", "!!!(a == b)", "99999999999999999999 == 0.1",
        "x.y-z.w != null && true", "'line\\nfeed' == 'tab\\t'",
    };
    for (const char* text : cases) {
        auto tree = parse_expr(text);
        ASSERT_TRUE(tree.has_value()) << text;
        auto again = parse_expr(serialize(*tree));
        ASSERT_TRUE(again.has_value()) << serialize(*tree);
        EXPECT_EQ(*again, *tree) << text << " -> " << serialize(*tree);
    }
}

TEST(IfexprSyntax, QuotesLiterals) {
    EXPECT_EQ(quote_literal("it's"), "'it''s'");
    EXPECT_EQ(quote_literal(""), "''");
    EXPECT_EQ(quote_literal("a\\b"), "'a\\\\b'");
    auto back = parse_expr(quote_literal("a\\n'b'\\"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->text, "a\\n'b'\\");
}

}  // namespace
