#include "mw_workflow/workflow_yaml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace mw_compute::workflow;

namespace {

YamlValue doc(std::string_view text) {
    auto v = parse_yaml(text);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
    return v ? *v : YamlValue{};
}

// The value under `v:` of a one-key document.
YamlValue value_of(std::string_view yaml_value) {
    YamlValue d = doc(std::string("v: ") + std::string(yaml_value));
    const YamlValue* v = d.get("v");
    return v ? *v : YamlValue{};
}

// Checks a reader's outcome against either the wanted value or the wanted error text.
template <class T, class W>
void expect_outcome(const std::expected<T, ContextError>& r, const W& want, const char* error, std::string_view label) {
    if (error) {
        ASSERT_FALSE(r.has_value()) << label;
        EXPECT_EQ(r.error().message, error) << label;
    } else {
        ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message;
        EXPECT_EQ(*r, want) << label;
    }
}

std::string error_of(std::string_view text) {
    auto v = parse_yaml(text);
    return v ? std::string("<parsed>") : v.error().message;
}

}  // namespace

TEST(WorkflowYaml, CoreSchemaScalarsAndTheirText) {
    // Expected texts follow the YAML 1.2 core schema (plain words like yes/on stay strings).
    struct Case {
        const char* yaml;
        YamlValue::Kind kind;
        std::optional<std::string> text;
    };
    using K = YamlValue::Kind;
    const Case cases[] = {
        {"true", K::Bool, "true"},       {"False", K::Bool, "false"},    {"yes", K::String, "yes"},
        {"on", K::String, "on"},         {"no", K::String, "no"},        {"null", K::Null, std::nullopt},
        {"~", K::Null, std::nullopt},    {"", K::Null, std::nullopt},    {"+007", K::Number, "7"},
        {"-12", K::Number, "-12"},       {"0x1F", K::Number, "31"},      {"0o17", K::Number, "15"},
        {"2.5", K::Number, "2.5"},       {"1.0", K::Number, "1.0"},      {"1e3", K::Number, "1000.0"},
        {".inf", K::Number, ".inf"},     {"-.Inf", K::Number, "-.inf"},  {".NaN", K::Number, ".nan"},
        {"'true'", K::String, "true"},   {"\"12\"", K::String, "12"},    {"' padded '", K::String, " padded "},
        {"!!str 5", K::String, "5"},     {"!custom x", K::Tagged, std::nullopt},
        {"[a]", K::Sequence, std::nullopt}, {"{a: 1}", K::Mapping, std::nullopt},
        {"0.1", K::Number, "0.1"},       {"18446744073709551615", K::Number, "18446744073709551615"},
        {"-9223372036854775808", K::Number, "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        YamlValue v = value_of(c.yaml);
        EXPECT_EQ(v.kind, c.kind) << c.yaml;
        EXPECT_EQ(yaml_scalar_string(v), c.text) << c.yaml;
    }
}

TEST(WorkflowYaml, ReaderRefusals) {
    EXPECT_EQ(error_of("a: 1\nb: 2\na: 3\n"), "duplicate entry with key \"a\" at line 3 column 1");
    // The integer 1 and the string "1" are different keys; 1 and 0x1 are the same.
    EXPECT_TRUE(parse_yaml("1: a\n'1': b\n").has_value());
    EXPECT_NE(error_of("1: a\n0x1: b\n"), "<parsed>");
    EXPECT_NE(error_of("[a, b]: 1\n[a, b]: 2\n"), "<parsed>");
    EXPECT_NE(error_of("a: [1, 2\n"), "<parsed>");
    EXPECT_NE(error_of("a: 1\n---\nb: 2\n"), "<parsed>");
    EXPECT_NE(error_of("a: *nothing\n"), "<parsed>");
    EXPECT_EQ(error_of(std::string(200, '[') + std::string(200, ']')).substr(0, 24), "recursion limit exceeded");
    // Nested aliases that would expand to billions of nodes.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    for (char n = 'b'; n <= 'j'; ++n, ++prev)
        bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", n, prev);
    EXPECT_EQ(error_of(bomb), "YAML document is too large");
    // Few nodes but a long anchored text: the bytes are counted per alias, as expanded.
    const std::string too_many = "YAML document is too large: its values expand to more than 8388608 bytes";
    std::string wide = "a: &big " + std::string(900 * 1024, 'x') + "\nb: [";
    for (int i = 0; i < 1500; ++i) wide += "*big, ";
    wide += "x]\n";
    EXPECT_EQ(error_of(wide), too_many);
    std::string wide_map = "a: &m {k: " + std::string(1 << 20, 'y') + "}\nb: [*m, *m, *m, *m, *m, *m, *m, *m]\n";
    EXPECT_EQ(error_of(wide_map), too_many);
    // Below the bound the aliases still expand.
    std::string fits = "a: &m {k: " + std::string(1 << 20, 'y') + "}\nb: [*m, *m, *m, *m, *m, *m]\n";
    auto ok = parse_yaml(fits);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->get("b")->items.size(), 6u);
    EXPECT_EQ(ok->get("b")->items[5].get("k")->text.size(), size_t{1} << 20);
}

TEST(WorkflowYaml, MappingOrderAliasesAndLookups) {
    YamlValue d = doc("z: 1\na: &x {k: v}\nm: *x\ntrue: t\n");
    ASSERT_EQ(d.entries.size(), 4u);
    EXPECT_EQ(d.entries[0].first.text, "z");
    EXPECT_EQ(d.entries[1].first.text, "a");
    EXPECT_EQ(*d.get("m"), *d.get("a"));
    EXPECT_EQ(d.get("true"), nullptr);
    ASSERT_NE(d.get_bool_key(true), nullptr);
    EXPECT_EQ(d.get_bool_key(true)->text, "t");
    EXPECT_TRUE(doc("").is_null());
    EXPECT_TRUE(parse_yaml(std::string_view{}).value().is_null());
}

TEST(WorkflowYaml, ConversionRules) {
    YamlValue m = value_of("{a: 1, b: true, c: null, d: [x], e: '', 1: one, '1': uno}");
    auto map = parse_string_map(&m);
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "true"}, {"e", ""}, {"1", "uno"}}));
    EXPECT_TRUE(parse_string_map(nullptr).empty());
    YamlValue seq = value_of("[1, {x: y}, two, false]");
    EXPECT_EQ(yaml_string_list(&seq), (std::vector<std::string>{"1", "two", "false"}));
    YamlValue one = value_of("solo");
    EXPECT_EQ(yaml_string_list(&one), (std::vector<std::string>{"solo"}));
    YamlValue mp = value_of("{a: b}");
    EXPECT_TRUE(yaml_string_list(&mp).empty());

    struct FlagCase {
        const char* yaml;
        bool want;
    };
    for (auto [yaml, want] : {FlagCase{"yes", false}, {"1", false}, {"' TRUE '", true}, {"true", true},
                              {"false", false}, {"'True'", true}, {"[true]", false}}) {
        YamlValue v = value_of(yaml);
        EXPECT_EQ(parse_bool_flag(&v), want) << yaml;
    }
    EXPECT_FALSE(parse_bool_flag(nullptr));
}

TEST(WorkflowYaml, Concurrency) {
    struct Case {
        const char* yaml;
        std::optional<Concurrency> want;
        const char* error;
    };
    const Case cases[] = {
        {"ci-${{ marrowfen.ref }}", ConcurrencyGroup{"ci-${{ marrowfen.ref }}"}, nullptr},
        {"7", ConcurrencyGroup{"7"}, nullptr},
        {"{group: g, cancel-in-progress: ' TRUE '}", ConcurrencyFull{"g", true}, nullptr},
        {"{group: g, cancel-in-progress: false, other: 1}", ConcurrencyFull{"g", false}, nullptr},
        {"{group: g}", ConcurrencyFull{"g", false}, nullptr},
        {"{group: [a]}", std::nullopt, "workflow concurrency mapping needs a string group"},
        {"{group: g, cancel-in-progress: 1}", std::nullopt, "workflow concurrency cancel-in-progress must be true or false"},
        {"{group: g, cancel-in-progress: yes}", std::nullopt, "workflow concurrency cancel-in-progress must be true or false"},
        {"null", std::nullopt, "workflow concurrency must be a string or a mapping"},
        {"[a]", std::nullopt, "workflow concurrency must be a string or a mapping"},
    };
    for (const auto& c : cases) {
        YamlValue v = value_of(c.yaml);
        expect_outcome(parse_concurrency(&v, "workflow"), c.want, c.error, c.yaml);
    }
    EXPECT_EQ(parse_concurrency(nullptr, "workflow").value(), std::nullopt);
}

TEST(WorkflowYaml, DefaultsShellAndWorkingDirectory) {
    struct Case {
        const char* yaml;
        WorkflowDefaults want;
        const char* error;
    };
    const Case cases[] = {
        {"{run: {shell: ' bash ', working-directory: ' ./src '}}", {"./src", "bash"}, nullptr},
        {"{run: {shell: [bash], working-directory: {a: b}}}", {}, nullptr},
        {"{run: {working-directory: ...}}", {"...", std::nullopt}, nullptr},
        {"{other: 1}", {}, nullptr},
        {"{run: {shell: zsh}}", {}, "workflow defaults.run has unsupported shell \"zsh\": want sh or bash"},
        {"{run: {shell: Bash}}", {}, "workflow defaults.run has unsupported shell \"Bash\": want sh or bash"},
        {"{run: {working-directory: src/../x}}", {},
         "workflow defaults.run has bad working-directory \"src/../x\": .. is not allowed"},
        {"{run: {working-directory: ..}}", {}, "workflow defaults.run has bad working-directory \"..\": .. is not allowed"},
        {"{run: {working-directory: a/..}}", {}, "workflow defaults.run has bad working-directory \"a/..\": .. is not allowed"},
        {"{run: {working-directory: /abs}}", {},
         "workflow defaults.run has bad working-directory \"/abs\": want a relative path"},
        {"{run: {working-directory: ' '}}", {}, "workflow defaults.run has bad working-directory \" \": want a relative path"},
        {"{run: {working-directory: \"a\\tb\"}}", {},
         "workflow defaults.run has bad working-directory \"a\\tb\": control characters are not allowed"},
        {"{run: {working-directory: \"a\\u0085b\"}}", {},
         "workflow defaults.run has bad working-directory \"a\\u{85}b\": control characters are not allowed"},
        {"{run: {working-directory: \"a\\\"b\\\\c\"}}", {"a\"b\\c", std::nullopt}, nullptr},
        {"{run: [a]}", {}, "workflow defaults.run must be a mapping"},
        {"[a]", {}, "workflow defaults must be a mapping"},
    };
    for (const auto& c : cases) {
        YamlValue v = value_of(c.yaml);
        expect_outcome(parse_defaults_block(&v, "workflow"), c.want, c.error, c.yaml);
    }
    EXPECT_EQ(parse_defaults_block(nullptr, "job x").value(), WorkflowDefaults{});
    YamlValue zsh = value_of("zsh");
    EXPECT_EQ(parse_shell(&zsh, "step").error().message, "step has unsupported shell \"zsh\": want sh or bash");
}

TEST(WorkflowYaml, QuoteText) {
    EXPECT_EQ(quote_text("a\"b\\c\n\x01'é"), "\"a\\\"b\\\\c\\n\\u{1}'é\"");
}
