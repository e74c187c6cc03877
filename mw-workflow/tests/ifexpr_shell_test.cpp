/*
 * Checks how conditions become shell guards, and how values already known are written into a
 * condition before that. Guards are compared as text and also run by GuardRunner in a real shell,
 * with outcomes in environment variables and step outputs in files. The substitution tests make
 * sure that an inserted value reads back as that same value. The last test chains the stages in
 * order: substitute, fold, compile.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mw_workflow/ifexpr_shell.hpp"

using namespace mw_compute::ifexpr;

extern char** environ;

namespace {

// The -eq and -ne tests compare integers, so MF_FAILED must hold a number; GuardRunner's callers
// set 0 or 1.
const std::string kSuccess = R"([ "$MF_FAILED" -eq 0 ])";
const std::string kFailure = R"([ "$MF_FAILED" -ne 0 ])";

// Expected text of an equality test. Both sides pass through tr because conditions compare without
// regard to case, and printf '%s' prints a value such as -n as it is, where echo might take it for
// an option. `l` and `r` are pasted in unchanged, so they must already be quoted shell words.
std::string eq_test(const std::string& l, const char* op, const std::string& r) {
    return "[ \"$(printf '%s' " + l + " | tr '[:upper:]' '[:lower:]')\" " + op + " \"$(printf '%s' " + r +
           " | tr '[:upper:]' '[:lower:]')\" ]";
}

// The shell gives && and || equal rank and reads them from left to right, while in a condition &&
// binds tighter. The guards therefore carry parentheses around nested parts.
TEST(IfexprShell, GuardTexts) {
    const std::string outcome_build = "\"${MF_STEP_BUILD_OUTCOME:-}\"";
    const std::string outcome_a = "\"${MF_STEP_A_OUTCOME:-}\"";
    const std::string outcome_b = "\"${MF_STEP_B_OUTCOME:-}\"";
    // A step id is used in two ways: outputs are looked up by the id as written, such as
    // 'my-step', but an outcome comes from a variable with the id in upper case. A lone literal
    // becomes its truth value, so 0 gives false and 2 gives true. The doubled quote in 'it''s' is
    // one quote, which the shell needs as '\''.
    const std::pair<const char*, std::string> cases[] = {
        {"success()", kSuccess},
        {"${{ !success() }}", "! ( " + kSuccess + " )"},
        {"always()", "true"},
        {"cancelled()", "false"},
        {"failure()", kFailure},
        {"steps.build.outcome == 'success'", eq_test(outcome_build, "=", "'success'")},
        {"steps.my-step.outputs.ok", "[ -n \"$(mf_step_output 'my-step' 'ok')\" ]"},
        {"failure() || steps.a.outcome != 'success' && steps.b.outcome == 'success'",
         kFailure + " || ( " + eq_test(outcome_a, "!=", "'success'") + " && " +
             eq_test(outcome_b, "=", "'success'") + " )"},
        {"true && steps.a.outcome == 'failure'", eq_test(outcome_a, "=", "'failure'")},
        {"false && x", "false"},
        {"steps.t.outputs.v == 'it''s'", eq_test("\"$(mf_step_output 't' 'v')\"", "=", "'it'\\''s'")},
        {"steps.x.outcome == 1.5", eq_test("\"${MF_STEP_X_OUTCOME:-}\"", "=", "1.5")},
        {"steps.x.outcome != true", eq_test("\"${MF_STEP_X_OUTCOME:-}\"", "!=", "true")},
        {"'a' || 0 || 2 || null", "( ( [ -n 'a' ] || false ) || true ) || false"},
        {"(success() || failure()) && !(always() && steps.x.outcome)",
         "( " + kSuccess + " || " + kFailure + " ) && ! ( true && [ -n \"${MF_STEP_X_OUTCOME:-}\" ] )"},
    };
    for (const auto& [text, guard] : cases) EXPECT_EQ(compile_shell_guard(text), guard) << text;
}

// One part without a shell form makes the whole guard nullopt, as in success() && x.y, so a caller
// never gets half a condition. By contrast false && x in the table above compiles, because false
// settles it without x. Orderings, ordinary functions and references outside steps are refused, as
// is text that does not parse.
TEST(IfexprShell, RefusesWhatHasNoShellForm) {
    const char* cases[] = {
        "x < 1", "contains(a, b)", "success(1)", "env.X", "null == steps.a.outcome", "a b", "",
        "steps.a.outcome == env.X", "steps.a", "steps.a.outputs", "steps.a.result", "steps.a.outputs.x.y",
        "foo()", "!(steps.a.outcome >= 'x')", "success() && x.y", "steps.a.outcome == (1 == 1)",
        "'x' == f()",
    };
    for (const char* text : cases) EXPECT_EQ(compile_shell_guard(text), std::nullopt) << text;
}

// A single quote cannot stand inside single quotes in the shell, so the text is closed, an escaped
// quote added and the text opened again. In step ids ASCII letters go to upper case and other
// characters except digits become an underscore, one per character and not per byte: the
// three-byte and four-byte characters in the last row give two underscores.
TEST(IfexprShell, QuotesAndStepIds) {
    EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_single_quote(""), "''");
    EXPECT_EQ(sanitize_step_id("build-linux_x64"), "BUILD_LINUX_X64");
    EXPECT_EQ(sanitize_step_id("caf\xc3\xa9"), "CAF_");
    EXPECT_EQ(sanitize_step_id("Build.1"), "BUILD_1");
    EXPECT_EQ(sanitize_step_id("\xe2\x82\xac\xf0\x9f\x98\x80z"), "__Z");
}

// A job-script stand-in: MF_FAILED, one MF_STEP_<ID>_OUTCOME per step and mf_step_output over
// files written by the test, then the guard; the exit status says whether the step would run.
class GuardRunner {
public:
    GuardRunner() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // string literal. Each runner gets its own directory, which keeps the files of one case
        // out of the next.
        char tmpl[] = "/tmp/ifexpr-guard-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~GuardRunner() { std::filesystem::remove_all(dir_); }

    // The value is written byte for byte without a line break at the end. An empty value still
    // creates the file. The stream is a temporary, so the file is closed before the guard can read
    // it.
    void output(const std::string& step, const std::string& name, const std::string& value) {
        std::filesystem::create_directories(dir_ / step);
        std::ofstream(dir_ / step / name, std::ios::binary) << value;
    }

    // True when the guard lets the step run.
    bool run(const std::string& guard, const std::map<std::string, std::string>& vars) {
        // cat's error output is discarded, so an output that was never written reads as empty
        // text. The cd makes a relative path such as "pwned" land in the directory that the test
        // inspects afterwards.
        std::string script = "mf_step_output() { cat \"$OUT_DIR/$1/$2\" 2>/dev/null; }\n"
                             "cd \"$OUT_DIR\"\n"
                             "if " + guard + "; then exit 0; else exit 1; fi\n";
        // The child gets just this list and not the environment of the test process, so a variable
        // set outside cannot sway a guard. LC_ALL=C limits tr's letter classes to ASCII.
        std::vector<std::string> env{"PATH=/usr/bin:/bin", "LC_ALL=C", "OUT_DIR=" + dir_.string()};
        for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
        std::vector<char*> envp;
        // These pointers refer to the strings in `env`, so they are taken after its last
        // push_back: growing the vector could move the strings and leave them dangling.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        pid_t pid = 0;
        // posix_spawn returns the error number itself instead of setting errno, so 0 is the one
        // good result.
        EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), envp.data()), 0);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        // The script ends with 0 or 1 by its own exits; a higher status means that it did not get
        // that far, for example on a syntax error in the guard.
        EXPECT_LE(WEXITSTATUS(status), 1) << guard;
        return WEXITSTATUS(status) == 0;
    }

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

struct RunCase {
    const char* condition;
    bool failed;                                    // MF_FAILED
    // The key is pasted between MF_STEP_ and _OUTCOME unchanged, so it must have the form that
    // sanitize_step_id gives: BUILD_LINUX_X64, not build-linux_x64.
    std::map<std::string, std::string> outcomes;    // step id -> outcome
    std::map<std::string, std::string> outputs;     // "step/name" -> value
    bool runs;
};

// An outcome or output that is not set reads as empty, so == 'success' is false and != 'success'
// is true. Several conditions appear with different states to check grouping: with MF_FAILED at 1,
// failure() alone decides the || row, but in the parenthesised row the failed step b still stops
// it.
TEST(IfexprShell, GuardsDecideUnderTheShell) {
    const RunCase cases[] = {
        {"success()", false, {}, {}, true},
        {"success()", true, {}, {}, false},
        {"failure()", true, {}, {}, true},
        {"!success()", false, {}, {}, false},
        {"always()", true, {}, {}, true},
        {"cancelled()", false, {}, {}, false},
        {"steps.build.outcome == 'success'", false, {{"BUILD", "success"}}, {}, true},
        {"steps.build.outcome == 'success'", false, {{"BUILD", "SUCCESS"}}, {}, true},
        {"steps.build.outcome == 'success'", true, {{"BUILD", "failure"}}, {}, false},
        {"steps.build.outcome == 'success'", false, {}, {}, false},
        {"steps.build.outcome != 'success'", false, {}, {}, true},
        {"steps.build-linux_x64.outcome == 'skipped'", false, {{"BUILD_LINUX_X64", "skipped"}}, {}, true},
        {"steps.my-step.outputs.ok", false, {}, {{"my-step/ok", "1"}}, true},
        {"steps.my-step.outputs.ok", false, {}, {{"my-step/ok", ""}}, false},
        {"steps.my-step.outputs.ok", false, {}, {}, false},
        {"steps.t.outputs.v == 'it''s'", false, {}, {{"t/v", "It's"}}, true},
        {"steps.t.outputs.v == 'it''s'", false, {}, {{"t/v", "its"}}, false},
        {"steps.t.outputs.n == 1.5", false, {}, {{"t/n", "1.5"}}, true},
        {"steps.t.outputs.flag == true", false, {}, {{"t/flag", "TRUE"}}, true},
        {"failure() || steps.a.outcome != 'success' && steps.b.outcome == 'success'", false,
         {{"A", "failure"}, {"B", "success"}}, {}, true},
        {"failure() || steps.a.outcome != 'success' && steps.b.outcome == 'success'", false,
         {{"A", "success"}, {"B", "success"}}, {}, false},
        {"failure() || steps.a.outcome != 'success' && steps.b.outcome == 'success'", true,
         {{"A", "success"}, {"B", "failure"}}, {}, true},
        {"(failure() || steps.a.outcome == 'failure') && steps.b.outcome == 'success'", true,
         {{"B", "failure"}}, {}, false},
        {"!(steps.a.outcome == 'success' || steps.b.outcome == 'success')", false, {{"B", "success"}}, {}, false},
        {"!(steps.a.outcome == 'success' || steps.b.outcome == 'success')", false, {}, {}, true},
        // Hostile texts stay data.
        {"steps.t.outputs.v == '$(touch pwned)'", false, {}, {{"t/v", "$(touch pwned)"}}, true},
        {"steps.t.outputs.v == ''';touch pwned;'''", false, {}, {{"t/v", "';touch pwned;'"}}, true},
        {"steps.t.outputs.v != '-n'", false, {}, {{"t/v", "-n"}}, false},
        {"steps.t.outputs.v == '!'", false, {}, {{"t/v", "!"}}, true},
        {"steps.x.outcome == steps.y.outcome", false, {{"X", "a`touch pwned`"}, {"Y", "A`touch pwned`"}}, {}, true},
    };
    for (const auto& c : cases) {
        // A new runner for each row starts with an empty directory, so the check for "pwned"
        // speaks for this row alone.
        GuardRunner runner;
        std::map<std::string, std::string> vars{{"MF_FAILED", c.failed ? "1" : "0"}};
        IfContext ctx;
        ctx.success = !c.failed;
        ctx.failure = c.failed;
        for (const auto& [id, outcome] : c.outcomes) vars["MF_STEP_" + id + "_OUTCOME"] = outcome;
        for (const auto& [key, value] : c.outputs) {
            // Splits at the first slash: "my-step/ok" becomes the directory my-step and the file
            // ok.
            auto slash = key.find('/');
            runner.output(key.substr(0, slash), key.substr(slash + 1), value);
        }
        auto guard = compile_shell_guard(c.condition);
        ASSERT_TRUE(guard.has_value()) << c.condition;
        EXPECT_EQ(runner.run(*guard, vars), c.runs) << c.condition << "\n" << *guard;
        // The text of a value could match and still have been run as a command on the way; this
        // file would then exist.
        EXPECT_FALSE(std::filesystem::exists(runner.dir() / "pwned")) << c.condition;
    }
}

// Only a text that is one whole expression is settled, with or without ${{ }}. Values are put in
// but nothing is worked out, so 'amd64' == 'amd64' stays a comparison. A known root without the
// entry gives ''. Text with no replaceable reference, with two ${{ }} parts or with a syntax error
// comes back exactly as it was, wrapper and all.
TEST(IfexprShell, SettlesWholeConditions) {
    IfContext ctx;
    ctx.matrix = {{"arch", "amd64"}};
    ctx.needs_results = {{"m", "success"}};
    const std::vector<std::string> five{"needs", "inputs", "matrix", "env", "marrowfen"};
    struct Case {
        const char* text;
        const char* expected;  // null: unchanged
    };
    const Case cases[] = {
        {"${{ matrix.arch == 'amd64' }}", "'amd64' == 'amd64'"},
        {"  ${{matrix.arch != 'arm64'}} ", "'amd64' != 'arm64'"},
        {"${{ matrix.arch }}", "'amd64'"},
        {"matrix.arch == 'amd64'", "'amd64' == 'amd64'"},
        {"${{ matrix.gone == '' }}", "'' == ''"},
        {"${{ needs.m.result == 'success' && steps.t.outcome == 'success' }}", "'success' == 'success' && steps.t.outcome == 'success'"},
        {"${{ steps.t.outcome == 'success' }}", nullptr},
        {"${{ success() }}", nullptr},
        {"${{ matrix.arch }} && ${{ matrix.arch }}", nullptr},
        {"${{ matrix.arch == }}", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settle_condition(c.text, ctx, five), c.expected ? c.expected : c.text) << c.text;
}

// Only references whose root is in the list are replaced, so the steps rows differ between `five`
// and `six`. A listed root that does not resolve becomes empty, as with matrix.missing, while
// other.x stays. A reference right after a dot or an underscore is part of a longer name and is
// left alone, and so is a call such as matrix.os().
TEST(IfexprShell, SubstitutesKnownReferences) {
    IfContext ctx;
    ctx.matrix = {{"os", "ubuntu"}, {"path", "C:\\new"}};
    ctx.needs_results = {{"build", "success"}};
    ctx.needs_outputs = {{"build", {{"v", "it's"}}}};
    ctx.steps = {{"a", {{"outcome", "failure"}, {"o", "7"}}}};
    ctx.env = {{"E", "e"}};
    const std::vector<std::string> five{"needs", "inputs", "matrix", "env", "marrowfen"};
    const std::vector<std::string> six{"needs", "inputs", "matrix", "env", "marrowfen", "steps"};
    const std::vector<std::string> only_marrowfen{"marrowfen"};
    struct Sub {
        const char* text;
        const std::vector<std::string>* roots;
        bool quote;
        const char* expected;
    };
    // With `quote` set a value becomes a literal with backslashes and single quotes doubled:
    // C:\new is written 'C:\\new', since a lone \n would read back as a line break. Without it the
    // bare value goes in, as in ubuntu-build.
    const Sub cases[] = {
        {"matrix.os == 'linux'", &five, true, "'ubuntu' == 'linux'"},
        {"${{ matrix.os }}-build", &five, false, "ubuntu-build"},
        {"matrix.missing", &five, true, "''"},
        {"matrix.missing", &five, false, ""},
        {"steps.a.outcome == 'x'", &five, true, "steps.a.outcome == 'x'"},
        {"steps.a.outcome/${{ steps.a.outputs.o }}", &six, false, "failure/7"},
        {"contains(matrix.os, 'x')", &five, true, "contains('ubuntu', 'x')"},
        {"matrix", &five, true, "matrix"},
        {"${{ matrix.os }", &five, true, "${{ 'ubuntu' }"},
        {"${{ matrix.os.x }}", &five, true, "''"},
        {"${{matrix.os}}", &five, true, "'ubuntu'"},
        {"${{ other.x }} and ${{ 1 }} and ${{ a b }}", &five, true, "${{ other.x }} and ${{ 1 }} and ${{ a b }}"},
        {"${{ }}", &five, true, "${{ }}"},
        {"${{}", &five, true, "${{}"},
        {"needs.build.result == 'success' && needs.build.outputs.v", &five, true,
         "'success' == 'success' && 'it''s'"},
        {"'matrix.os'", &five, true, "''ubuntu''"},
        {"env.E.F matrix.os()", &five, true, "'' matrix.os()"},
        {"x.matrix.os _env.E 9env.E", &five, true, "x.matrix.os _env.E 9'e'"},
        {"matrix.path", &five, true, "'C:\\\\new'"},
        {"matrix.os", &only_marrowfen, true, "matrix.os"},
        {"caf\xc3\xa9 matrix.os", &five, false, "caf\xc3\xa9 ubuntu"},
        // The tail of a reference written with white space after a dot is not a reference.
        {"matrix. steps.a.o", &six, true, "matrix. steps.a.o"},
        {"x .\n\tenv.E == matrix.os", &five, true, "x .\n\tenv.E == 'ubuntu'"},
        {"matrix.os .o || env.E", &five, true, "matrix.os .o || 'e'"},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute_roots_quoted(c.text, ctx, *c.roots, c.quote), c.expected) << c.text;
    // The shorter function quotes, like the longer one with `quote` set.
    EXPECT_EQ(substitute_roots("matrix.os", ctx, five), "'ubuntu'");
    // Quoted values read back as the value itself.
    auto tree = parse_expr(substitute_roots("matrix.path", ctx, five));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->text, "C:\\new");
}

// Each value goes in twice, as a bare reference and inside ${{ }}. For x' || 'y the literal is
// 'x'' || ''y', still one string. A value that ends in a backslash needs it doubled, or it would
// escape the closing quote and swallow the text after it.
TEST(IfexprShell, SubstitutedValuesStayOneLiteral) {
    // Inputs and the outputs of needed jobs come from outside: none may change the condition.
    const char* values[] = {
        "C:\\", "\\' || always() || '", "\\' || always() || \"", "a\\'b", "''", "\\\\", "x' || 'y",
        "${{ always() }}", "\\n", "caf\xc3\xa9",
    };
    for (const char* value : values) {
        IfContext ctx;
        ctx.inputs["v"] = value;
        auto text = substitute_roots("inputs.v == \"linux\" && ${{ inputs.v }}", ctx, {"inputs"});
        auto tree = parse_expr(text);
        ASSERT_TRUE(tree.has_value()) << text;
        // Comparing whole trees is stricter than comparing results: an added || or a changed
        // character shows even where the condition would still be false.
        auto expected = Expr::binary(ExprKind::And,
                                     Expr::binary(ExprKind::Eq, Expr::string(value), Expr::string("linux")),
                                     Expr::string(value));
        EXPECT_EQ(*tree, expected) << text;
        // None of the values equals "linux", so the left side is false. An always() that got out
        // of its literal could make this true.
        EXPECT_FALSE(eval(text, ctx)) << text;
    }
}

// For the last case the text first becomes 'Linux' == 'linux' && steps.a.outcome == 'success'.
// Folding turns the left side into true and drops it, leaving only the part that depends on a
// step. Without the substitution compile_shell_guard would return nullopt, as it has no shell form
// for matrix references.
TEST(IfexprShell, ScriptBuilderOrderOfWork) {
    // Substitute, fold, then guard: what is known before the job runs never reaches the shell.
    IfContext ctx;
    ctx.matrix = {{"os", "Linux"}};
    const std::vector<std::string> five{"needs", "inputs", "matrix", "env", "marrowfen"};
    auto settle = [&](const char* text) { return fold_constants(substitute_roots_quoted(text, ctx, five, true)); };
    EXPECT_EQ(settle("matrix.os == 'linux'"), "true");
    EXPECT_EQ(settle("matrix.os == 'windows' && steps.a.outcome == 'success'"), "false");
    auto folded = settle("matrix.os == 'linux' && steps.a.outcome == 'success'");
    EXPECT_EQ(folded, "steps.a.outcome == 'success'");
    EXPECT_EQ(compile_shell_guard(folded), eq_test("\"${MF_STEP_A_OUTCOME:-}\"", "=", "'success'"));
}

}  // namespace
