// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "mw_runner/job_outputs.hpp"

#include <gtest/gtest.h>

namespace mw_compute::runner {
namespace {

using Entries = std::vector<OutputEntry>;
// Marks an entry written before any step marker. It differs from an empty string, which is what a
// marker with an empty value sets.
const std::optional<std::string> kNone;

TEST(ParseOutputEntries, LineForms) {
    struct Case {
        std::string text;
        Entries want;
    };
    // The first "=" splits a line, so "a=b=c" gives the value "b=c", while "a=b<<c" gives nothing
    // although its "=" comes first. A heredoc that never ends keeps the lines it has, and one with
    // a bad name such as "1x" is dropped together with its body. Carriage returns at line ends are
    // removed, and a byte that is not valid UTF-8 becomes the three-byte replacement character.
    const Case cases[] = {
        {"a=b=c\n", {{kNone, "a", "b=c"}}},
        {" a=b\n", {}},
        {"msg<<EOF\nline 1\nline 2\nEOF\nnext=1\n", {{kNone, "msg", "line 1\nline 2"}, {kNone, "next", "1"}}},
        {"msg<<EOF\nline 1\nline 2\n", {{kNone, "msg", "line 1\nline 2"}}},
        {"msg<<EOF\nEOF\n", {{kNone, "msg", ""}}},
        {"a=b<<c\n", {}},
        {"x<<\n", {}},
        {"1x<<E\nv\nE\n", {}},
        {"noequals\n\n=v\nk-1=v\n", {}},
        {"a=1\r\nm<<E\r\nv1\r\nv2\r\nE\r\n", {{kNone, "a", "1"}, {kNone, "m", "v1\nv2"}}},
        {"k=v\r", {{kNone, "k", "v"}}},
        {"__MF_STEP__=\nk=v\n", {{"", "k", "v"}}},
        {"pre=1\n__MF_STEP__=build\npath=out/app\n__MF_STEP__=my.step\nx=2\n",
         {{kNone, "pre", "1"}, {"build", "path", "out/app"}, {"my.step", "x", "2"}}},
        // A heredoc named like the marker is dropped whole and does not switch steps.
        {"__MF_STEP__=s\n__MF_STEP__<<E\n__MF_STEP__=t\nk=v\nE\nz=1\n", {{"s", "z", "1"}}},
        {"k=\xFF\n", {{kNone, "k", "\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_output_entries(c.text), c.want) << c.text;
}

TEST(ParseOutputEntries, KeyAndValueBounds) {
    // 1 + 127 = 128 characters is the longest key accepted; the key with one more is dropped
    // whole, not shortened.
    const std::string k128 = "k" + std::string(127, 'x'), k129 = k128 + "x";
    auto e = parse_output_entries(k128 + "=1\n" + k129 + "=2\n");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].key, k128);

    auto big = parse_output_entries("v=" + std::string(70000, 'a') + "\n");
    ASSERT_EQ(big.size(), 1u);
    // Unlike a long key, a long value is kept and cut: 70000 bytes become 65536.
    EXPECT_EQ(big[0].value.size(), 65536u);

    // "é" is two bytes: a cut inside it moves back to the character's start.
    auto multi = parse_output_entries("v=a" + [] {
        std::string s;
        for (int i = 0; i < 40000; ++i) s += "\xC3\xA9";
        return s;
    }() + "\n");
    ASSERT_EQ(multi.size(), 1u);
    // After the one-byte "a", each character starts at an odd offset. A cut at 65536 would split
    // the one that starts at 65535, so the value ends there and its last whole character starts at
    // 65533.
    EXPECT_EQ(multi[0].value.size(), 65535u);
    EXPECT_EQ(multi[0].value.substr(65533), "\xC3\xA9");
}

TEST(ParseOutputsWithSteps, LaterValuesWinAndKeyLimit) {
    auto p = parse_marrowfen_outputs_with_steps("__MF_STEP__=a\nk=1\nk=2\n__MF_STEP__=b\nk=3\n");
    // The flat map merges all steps, so step b's value replaces step a's. The per-step map keeps
    // both, each with the last value written within its own step.
    EXPECT_EQ(p.flat, (Outputs{{"k", "3"}}));
    EXPECT_EQ(p.steps, (StepOutputs{{"a", {{"k", "2"}}}, {"b", {{"k", "3"}}}}));

    std::string text;
    // k0 to k99 fill the limit of 100 distinct keys exactly, so the order of the three lines added
    // next decides which of them still count.
    for (int i = 0; i < 100; ++i) text += "k" + std::to_string(i) + "=v\n";
    text += "k0=updated\nnew101=x\nk1=after\n";
    p = parse_marrowfen_outputs_with_steps(text);
    EXPECT_EQ(p.flat.size(), 100u);
    EXPECT_EQ(p.flat["k0"], "updated");  // an existing key may still change before the 101st
    EXPECT_EQ(p.flat["k1"], "v");        // everything after the 101st key is dropped
    EXPECT_FALSE(p.flat.contains("new101"));
}

TEST(ResolveJobOutputs, DeclaredNamesOnly) {
    ifexpr::IfContext ctx;
    ctx.matrix = {{"os", "linux"}};
    const StepOutputs steps = {{"build", {{"path", "out/app"}, {"other", "x"}}}};
    const std::map<std::string, std::string> declared = {
        {"artifact", "${{ steps.build.outputs.path }}"},
        {"label", "${{ matrix.os }}-${{ steps.build.outputs.missing }}!"},
    };
    // An output that no step wrote resolves to an empty string, giving "linux" + "-" + "" + "!".
    // The step's "other" value is not declared and so does not get out.
    EXPECT_EQ(resolve_job_outputs(declared, steps, ctx), (Outputs{{"artifact", "out/app"}, {"label", "linux-!"}}));
}

TEST(FinalizeJobOutputs, DeclaredOrFlatAndScrubbed) {
    job::JobConfig config;
    config.secrets = {{"TOKEN", "s3cr3t"}, {"EMPTY", ""}};
    config.env = {{"STAGE", "prod"}};
    const std::string file = "__MF_STEP__=build\npath=out/app\nleak=s3cr3t!\nextra=1\n";
    // With no outputs declared, the flat values of the file are returned, with secrets masked. The
    // empty secret must be skipped, since an empty text matches at every position.
    EXPECT_EQ(finalize_job_outputs(file, config, {}, {}), (Outputs{{"path", "out/app"}, {"leak", "***!"}, {"extra", "1"}}));

    config.outputs = {{"artifact", "${{ steps.build.outputs.path }}"},
                      {"where", "${{ env.STAGE }}/${{ matrix.os }}/${{ inputs.level }}"},
                      {"copied", "${{ steps.build.outputs.leak }}"}};
    // Once outputs are declared, only they are returned. Masking also covers a secret that reaches
    // a declared output through an expression.
    EXPECT_EQ(finalize_job_outputs(file, config, {{"level", "3"}}, {{"os", "linux"}}),
              (Outputs{{"artifact", "out/app"}, {"where", "prod/linux/3"}, {"copied", "***!"}}));
    // Declared names are present even when the file is empty; the missing matrix and input values
    // leave just the slashes after "prod".
    EXPECT_EQ(finalize_job_outputs("", config, {}, {}), (Outputs{{"artifact", ""}, {"where", "prod//"}, {"copied", ""}}));
}

TEST(Redaction, LongestSecretFirst) {
    const std::vector<std::string> secrets = {"abc", "", "abcdef", "zz"};
    const auto ordered = ordered_secret_values(secrets);
    // Were "abc" replaced first, "abcdef" would become "***def" and leak its tail. Empty values
    // are removed.
    EXPECT_EQ(ordered, (std::vector<std::string>{"abcdef", "abc", "zz"}));

    std::string buf = "token=abcdef! abc zzz ab";
    redact_secrets(buf, ordered);
    // Matching goes left to right without overlap, so "zzz" loses its first two letters and keeps
    // the third. "ab" is only part of a secret and stays.
    EXPECT_EQ(buf, "token=***! *** ***z ab");

    // The length is given because the text holds a zero byte, which would otherwise end it. The
    // literal is split so that "abc" is not read as more hex digits of the escape.
    std::string raw = std::string("\xFF" "abc\0abc", 8);
    redact_secrets(raw, ordered);
    EXPECT_EQ(raw, std::string("\xFF***\0***", 8));

    // Replacement text is not scanned again: "***" never turns into more stars.
    std::string stars = "a*b";
    const std::vector<std::string> star_secret = ordered_secret_values(std::vector<std::string>{"*"});
    redact_secrets(stars, star_secret);
    EXPECT_EQ(stars, "a***b");

    Outputs outs = {{"tok", "abcdef!"}, {"plain", "hello"}};
    scrub_output_values(outs, ordered);
    EXPECT_EQ(outs, (Outputs{{"tok", "***!"}, {"plain", "hello"}}));

    std::string untouched = "nothing here";
    // The ordered list is empty here, so nothing is replaced.
    redact_secrets(untouched, ordered_secret_values(std::vector<std::string>{"", ""}));
    EXPECT_EQ(untouched, "nothing here");

    std::map<std::string, std::string> by_name = {{"A", "x"}, {"B", "longer"}};
    // The result is ordered by length, not by name: B's value comes before A's.
    EXPECT_EQ(secret_values_of(by_name), (std::vector<std::string>{"longer", "x"}));
}

}  // namespace
}  // namespace mw_compute::runner
#pragma GCC diagnostic pop
