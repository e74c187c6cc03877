/*
 * Checks how condition texts are evaluated, folded and searched, mostly by tables of a text and
 * its expected result. Tests of plain results go through expect_all, which evaluates against a
 * hand-built IfContext; others call eval_node, resolve_deref or the folding functions to see
 * values and rewritten texts that a bare true or false would hide. The tests share no state, so a
 * row depends only on its text and the context built in its test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mw_workflow/ifexpr_eval.hpp"

using namespace mw_compute::ifexpr;

namespace {

// The values are picked for edge cases: "Success" and the capital accented letter for comparison
// without case, "10" for numeric order, an empty matrix value, and the non-empty text "false". The
// outcome of a step sits in the same map as its outputs.
IfContext sample_context() {
    IfContext ctx;
    ctx.needs_results = {{"build", "success"}, {"lint", "failure"}};
    ctx.needs_outputs = {{"build", {{"version", "1.2.3"}, {"count", "10"}}}};
    ctx.inputs = {{"level", "3"}, {"name", "Caf\xc3\x89"}};
    ctx.matrix = {{"os", "ubuntu-latest"}, {"empty", ""}};
    ctx.env = {{"A", "x"}, {"FLAG", "false"}};
    ctx.marrowfen = {{"ref", "refs/heads/main"}};
    ctx.steps = {{"a", {{"outcome", "Success"}, {"out", "yes"}}}, {"b", {{"outcome", "failure"}}}};
    ctx.success = true;
    return ctx;
}

struct Case {
    const char* text;
    bool expected;
};

// The condition text is printed on failure because the rows share one EXPECT line.
void expect_all(const std::vector<Case>& cases, const IfContext& ctx) {
    for (const auto& c : cases) EXPECT_EQ(eval(c.text, ctx), c.expected) << c.text;
}

// A non-empty string is true, even '0' and 'false'; zero, null and '' are false. An unknown name
// gives null, so !x is true, while text that does not parse gives false as a whole. With the empty
// context success() and failure() are both false: neither is worked out from the other.
TEST(IfexprEval, TruthinessWithTheEmptyContext) {
    expect_all({{"x", false}, {"success()", false}, {"failure()", false}, {"cancelled()", false},
                {"always()", true}, {"'0'", true}, {"'false'", true}, {"''", false}, {"0", false},
                {"0.0", false}, {"1", true}, {"null", false}, {"true", true}, {"false", false},
                {"!x", true}, {"", false}, {"${{ }}", false}, {"a b", false}, {"${{ always() }}", true},
                {"always(x, y)", true}},
               IfContext{});
}

// Equality compares texts without regard to case, also beyond ASCII. The number 1 is written "1",
// so it equals '1' but not '1.0', while the number 1.0 is also written "1" and equals it. Null
// counts as the empty text, hence equal to '' and different from false.
TEST(IfexprEval, Equality) {
    expect_all({{"1 == '1'", true}, {"1 == '1.0'", false}, {"'ABC' == 'abc'", true}, {"null == ''", true},
                {"true == 'TRUE'", true}, {"1 == true", false}, {"1 == 1.0", true}, {"'a' != 'A'", false},
                {"x == null", true}, {"x != ''", false}, {"'\xc3\x89t\xc3\xa9' == '\xc3\xa9T\xc3\x89'", true},
                {"0.5 == '0.5'", true}, {"3 == '3'", true}, {"null == false", false}},
               IfContext{});
}

// Two sides that both read as numbers compare as numbers: '10' > '9' holds although the text "10"
// sorts before "9". Otherwise texts compare with case, unlike equality, so 'B' < 'a' holds. NaN
// has a place in the order too, above infinity when positive and below minus infinity when
// negative.
TEST(IfexprEval, Ordering) {
    expect_all({{"'10' > '9'", true}, {"'abc' < 'abd'", true}, {"'B' < 'a'", true}, {"null < 1", true},
                {"true > 0", true}, {"' 2 ' < 10", true}, {"'1e3' > 999", true}, {"'-inf' < '-1e308'", true},
                {"'Infinity' > 1", true}, {"1e0 > 0", false}, {"'nan' > 'inf'", true}, {"'-NaN' < '-inf'", true},
                {"'1.' == '1'", false}, {"'1.' >= 1", true}, {"'.5' <= 0.5", true}, {"'+.5' >= 0.5", true},
                {"'1e400' > 1", true}, {"'abc' > 1", true}, {"'ab' < 'abc'", true}, {"'1x' < 2", true},
                {"2 <= 2", true}, {"2 >= 3", false}, {"false < true", true}, {"null <= ''", true},
                {"'0x10' > 1", false}, {"'e5' > 1", true}, {"'' < 'a'", true}},
               IfContext{});
    // '1x', '0x10' and 'e5' are no decimal numbers, so they compare with "1" or "2" as texts;
    // 1e0 is no number token and does not parse.
}

// A wrong number of arguments or an unknown function makes the result false, not an error, and
// function names are case-sensitive although the texts they compare are not. Arguments become text
// first, so contains(1.5, '.5') looks for ".5" in "1.5". An empty search text is found everywhere.
TEST(IfexprEval, Functions) {
    expect_all({{"contains('Hello World', 'WORLD')", true}, {"startsWith('abc', '')", true},
                {"endsWith('abc', '')", true}, {"contains('', '')", true}, {"contains('a')", false},
                {"foo()", false}, {"Always()", false}, {"startsWith('Build-1', 'build')", true},
                {"endsWith('file.TXT', '.txt')", true}, {"endsWith('abc', 'ab')", false},
                {"contains(1.5, '.5')", true}, {"contains(null, 'x')", false}, {"contains(true, 'RU')", true},
                {"contains('abc', 'x', 'y')", false}},
               IfContext{});
}

// Names match by case, so env.a misses the entry A, but values compare without it. Paths that are
// too short or too long, such as steps.a or env.A.B, give null instead of a part of the data.
// steps.a.outputs.outcome reads the same entry as steps.a.outcome.
TEST(IfexprEval, ReferencesAndFlags) {
    auto ctx = sample_context();
    expect_all({{"steps.a.outcome == 'success'", true}, {"steps.b.outcome == 'success'", false},
                {"steps.a.outputs.out == 'yes'", true}, {"steps.a.outputs.outcome == 'success'", true},
                {"steps.c.outcome", false}, {"steps.a", false}, {"needs.build.result == 'success'", true},
                {"needs.lint.result == 'success'", false}, {"needs.build.outputs.version == '1.2.3'", true},
                {"needs.build.outputs.count > 9", true}, {"needs.build.outputs", false},
                {"needs.build.outputs.missing", false}, {"env.A.B", false}, {"env.A == 'X'", true},
                {"env.FLAG", true}, {"env.a", false}, {"inputs.level >= 3", true},
                {"inputs.name == 'caf\xc3\xa9'", true}, {"matrix.os == 'ubuntu-latest'", true},
                {"matrix.empty", false}, {"marrowfen.ref == 'refs/heads/main'", true},
                {"marrowfen.ref.x", false}, {"other.x", false}, {"success()", true}, {"failure()", false},
                {"success() && !failure() && !cancelled()", true},
                {"contains(matrix.os, 'UBUNTU')", true}},
               ctx);
}

TEST(IfexprEval, LogicalOperatorsGiveBooleans) {
    IfContext ctx;
    ctx.env = {{"A", "x"}};
    // The operands' values never pass through: both sides below are Bool, compared by text.
    expect_all({{"(env.A && 'y') == true", true}, {"(env.A || 'y') == 'x'", false},
                {"(env.B || 'y') == true", true}, {"(env.B && 'y') == false", true},
                {"env.A && !env.B", true}, {"env.B || 0", false}},
               ctx);
    // eval would say true for both of the next lines; eval_node shows that || yields a boolean
    // while a lone reference keeps its text.
    EXPECT_EQ(eval_node(*parse_expr("env.A || 'y'"), ctx), Val::of(true));
    EXPECT_EQ(eval_node(*parse_expr("env.A"), ctx), Val::of(std::string("x")));
    EXPECT_EQ(eval_node(*parse_expr("env.B"), ctx), Val::null());
    EXPECT_EQ(eval_node(*parse_expr("foo(1)"), ctx), Val::null());
}

// A shape that does not fit gives nullopt, not an empty text. "result" belongs to needs and
// "outcome" to steps, and neither is accepted under the other root. Root names are case-sensitive,
// and deref_root_name knows a root even when nothing follows it.
TEST(IfexprEval, ResolvesOnlyTheKnownShapes) {
    auto ctx = sample_context();
    using Names = std::vector<std::string>;
    EXPECT_EQ(resolve_deref(Names{"env", "A"}, ctx), "x");
    EXPECT_EQ(resolve_deref(Names{"steps", "a", "outputs", "out"}, ctx), "yes");
    EXPECT_EQ(resolve_deref(Names{"needs", "build", "outputs", "version"}, ctx), "1.2.3");
    EXPECT_EQ(resolve_deref(Names{"needs", "build", "result"}, ctx), "success");
    EXPECT_EQ(resolve_deref(Names{"needs", "build", "outcome"}, ctx), std::nullopt);
    EXPECT_EQ(resolve_deref(Names{"steps", "a", "result"}, ctx), std::nullopt);
    EXPECT_EQ(resolve_deref(Names{"env"}, ctx), std::nullopt);
    EXPECT_EQ(resolve_deref(Names{"matrix", "os", "x"}, ctx), std::nullopt);
    EXPECT_EQ(resolve_deref(Names{"Env", "A"}, ctx), std::nullopt);
    EXPECT_EQ(deref_root_name(Names{"marrowfen", "x"}), "marrowfen");
    EXPECT_EQ(deref_root_name(Names{"steps"}), "steps");
    EXPECT_EQ(deref_root_name(Names{"job", "x"}), std::nullopt);
}

// Folding works from the inside out and drops the ${{ }} wrapper. In the first row 'a' == 'A'
// becomes true, and true && env.X leaves env.X. Orderings stay, as do mixed kinds such as 1 ==
// '1', yet null against '' is folded. Text that does not parse becomes "false", matching what eval
// gives for it.
TEST(IfexprEval, FoldsConstants) {
    const std::pair<const char*, const char*> cases[] = {
        {"${{ 'a' == 'A' && env.X }}", "env.X"},
        {"!!x", "x"},
        {"1 < 2", "1 < 2"},
        {"a b", "false"},
        {"", "false"},
        {"${{ }}", "false"},
        {"always()", "always()"},
        {"x == 1", "x == 1"},
        {"null == ''", "true"},
        {"'' != null", "false"},
        {"1 == '1'", "1 == '1'"},
        {"true == 'true'", "true == 'true'"},
        {"null == false", "null == false"},
        {"1 == 1.0 && true", "true"},
        {"2 != 2 || x", "x"},
        {"x || 'A' == 'b'", "x"},
        {"!(1 == 2)", "true"},
        {"x && !(true == true)", "false"},
        {"!(x == 'a')", "!(x == 'a')"},
        {"contains(x, 'a' == 'a')", "contains(x, true)"},
        {"(1 < 2) == true", "(1 < 2) == true"},
        {"('a' == 'a') == true", "true"},
        {"x || y && true", "x || y"},
        {"success() || false", "success()"},
        {"!!!x", "!x"},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(fold_constants(text), folded) << text;
}

// Folding against a context with known values, and simplifying alone: text in, text written back.
TEST(IfexprEval, FoldingWithKnownValuesAndSimplifying) {
    // Only matrix.os is known here. Rows with `fold` set put its value in first: "Linux" equals
    // 'linux', so that side is true and drops out. The unset matrix.other stays as a reference
    // instead of turning into null.
    IfContext ctx;
    ctx.matrix["os"] = "Linux";
    struct Case {
        bool fold;
        const char* text;
        const char* expected;
    };
    // The rows without `fold` show that simplify removes boolean constants but compares no
    // literals, so 1 == 1 stays. It also leaves the operands of == alone: true && x is a boolean
    // while x may be text, so shortening it there could change the comparison.
    const Case cases[] = {
        {true, "matrix.os == 'linux' && steps.a.outcome", "steps.a.outcome"},
        {true, "matrix.os != 'linux' && steps.a.outcome", "false"},
        {true, "matrix.other == null", "matrix.other == null"},
        {true, "matrix.os", "'Linux'"},
        {true, "matrix.os < 'm'", "matrix.os < 'm'"},
        {true, "startsWith(matrix.os, 'L')", "startsWith('Linux', 'L')"},
        {false, "true && x", "x"},
        {false, "x && false", "false"},
        {false, "false || x", "x"},
        {false, "x || true", "true"},
        {false, "!true", "false"},
        {false, "1 == 1", "1 == 1"},
        {false, "(true && x) == y", "(true && x) == y"},
        {false, "f(!!a, true && b)", "f(a, b)"},
        {false, "matrix.os == 'Linux'", "matrix.os == 'Linux'"},
    };
    for (const auto& c : cases) {
        auto tree = parse_expr(c.text);
        // Stops the test here on a parse failure, since the next line dereferences the tree.
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(serialize(simplify(c.fold ? fold_with_context(*tree, ctx) : *tree)), c.expected) << c.text;
    }
}

// steps_refs gives each step once in byte order, so B, _1 and a come out in that order. Only the
// root of a reference counts, which rules out needs.steps.result, and text within quotes is no
// reference. A bare "steps" mentions the root but names no step. Text that does not parse mentions
// nothing.
TEST(IfexprEval, Mentions) {
    EXPECT_EQ(steps_refs("steps.b.outcome == 'success' || steps.a.outputs.x || steps.b.outputs.y"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(steps_refs("steps").empty());
    EXPECT_TRUE(mentions_steps("steps"));
    EXPECT_TRUE(mentions_steps("${{ f(x, !(1 < steps.z)) }}"));
    EXPECT_FALSE(mentions_steps("needs.steps.result"));
    EXPECT_FALSE(mentions_steps("'steps.a.outcome'"));
    EXPECT_FALSE(mentions_steps("steps.a b"));
    EXPECT_TRUE(steps_refs("steps.a b").empty());
    EXPECT_EQ(steps_refs("f(steps.B.x, steps._1.outcome, steps.a.y)"),
              (std::vector<std::string>{"B", "_1", "a"}));
    EXPECT_TRUE(mentions_cancelled("always() && contains(x, cancelled())"));
    // The argument count does not matter here, but the name must be called and spelled in lower
    // case.
    EXPECT_TRUE(mentions_cancelled("${{ !cancelled(1) }}"));
    EXPECT_FALSE(mentions_cancelled("cancelled"));
    EXPECT_FALSE(mentions_cancelled("Cancelled()"));
    EXPECT_FALSE(mentions_cancelled("cancelled() &&"));
    EXPECT_TRUE(mentions_deref_root(*parse_expr("a || (b && !c.d)"), "c"));
    EXPECT_TRUE(mentions_call(*parse_expr("a == (b < g(h()))"), "h"));
}

}  // namespace
