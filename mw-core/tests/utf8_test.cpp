#include "mw_core/utf8.hpp"

#include <optional>
#include <utility>

#include <gtest/gtest.h>

using namespace mw_core;

TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"plain", true, "plain"},
        {"caf\xc3\xa9", true, "caf\xc3\xa9"},
        {"\xc0\xaf", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong "/"
        {"\xed\xa0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"a\xffz", false, "a\xEF\xBF\xBDz"},
        {"\xf4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
    }
}

TEST(Utf8, CutKeepsWholeSequences) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"a\xc3\xa9", 2, "a"},           // never half of "é"
        {"a\xc3\xa9", 3, "a\xc3\xa9"},
        {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
        {"a\xffz", 2, "a\xff"},          // a stray byte counts alone
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::cut(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(Utf8, DecodeReplacesMaximalSubparts) {
    // Expected texts from Python's bytes.decode("utf-8", "replace"), written as hex bytes.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"ok", "ok"},
        {"\xf0\x9f\x98", "\xef\xbf\xbd"},  // a character cut short is one replacement
        {"\xe2\x82\xacx\xe2\x82", "\xe2\x82\xacx\xef\xbf\xbd"},
        {"\xc3", "\xef\xbf\xbd"},
        {"a\xe0\x80\x80" "b", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b"},  // overlong: each byte
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},        // surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::decode_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, FirstFlawTellsACutCharacterFromABadOne) {
    // Positions from Python's strict decode errors: start, end - start, and "unexpected end of
    // data" for a character cut off by the end (error_len 0 here).
    struct Case {
        std::string in;
        std::optional<std::pair<size_t, size_t>> flaw;
    } cases[] = {
        {"ok", std::nullopt},
        {"\xf0\x9f\x98\x80", std::nullopt},
        {"a\xe2\x82", std::pair<size_t, size_t>{1, 0}},
        {"\xf0\x9f\x98", std::pair<size_t, size_t>{0, 0}},
        {"\xc3", std::pair<size_t, size_t>{0, 0}},
        {"x\xf0\x9f\x98\x80\xf0\x9f", std::pair<size_t, size_t>{5, 0}},
        {"a\xffz", std::pair<size_t, size_t>{1, 1}},
        {"\xe2\x28\xa1", std::pair<size_t, size_t>{0, 1}},
        {"\xe0\x80\x80", std::pair<size_t, size_t>{0, 1}},
        {"\xed\xa0\x80", std::pair<size_t, size_t>{0, 1}},
    };
    for (const auto& c : cases) {
        auto f = utf8::first_flaw(c.in);
        ASSERT_EQ(f.has_value(), c.flaw.has_value()) << c.in;
        if (f) {
            EXPECT_EQ(std::pair(f->valid_up_to, f->error_len), *c.flaw) << c.in;
        }
    }
}

TEST(Utf8, FullLowerCase) {
    // Expected texts from Node's String.prototype.toLowerCase, written as hex bytes.
    struct Case {
        const char* in;
        const char* lower;
    } cases[] = {
        {"Llama-3B", "llama-3b"},
        {"\xc3\x80\xc3\x89\xc3\x8e", "\xc3\xa0\xc3\xa9\xc3\xae"},
        {"\xc4\xb0stanbul", "\x69\xcc\x87stanbul"},                      // grows by a combining dot
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // final sigma
        {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                        // sigma not at the end
        {"\xe1\xba\x9e", "\xc3\x9f"},
        {"\xc7\x85", "\xc7\x86"},
        {"\xe2\x85\xab", "\xe2\x85\xbb"},
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(utf8::to_lower("A\xffZ"), "a\xEF\xBF\xBDz");
    // A text of many growing letters still comes out whole.
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "\xc4\xb0";
    std::string expect;
    for (int i = 0; i < 1000; ++i) expect += "\x69\xcc\x87";
    EXPECT_EQ(utf8::to_lower(many), expect);
}
