#include "mw_core/sanitize.hpp"

#include <gtest/gtest.h>

using mw_core::sanitize_log;

TEST(Sanitize, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a\nb\rc\td", "a?b?c?d"},
        {"\x1b[31mred", "?[31mred"},
        {"\x7f", "?"},
        {"\xc2\x80", "?"},         // U+0080
        {"\xc2\x9f", "?"},         // U+009F
        {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 stays
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xe2\x80\xa8x", "\xe2\x80\xa8x"},  // line separator stays
        {std::string("a\0b", 3), "a?b"},
        {"plain text 123 !@#", "plain text 123 !@#"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_log(c.in), c.out) << c.in;
}

TEST(Sanitize, LogExcerptCutsLongTextAtACharacter) {
    using mw_core::log_excerpt;
    EXPECT_EQ(log_excerpt("a\nb", 10), "a?b");
    EXPECT_EQ(log_excerpt(std::string(10, 'x'), 10), std::string(10, 'x'));
    EXPECT_EQ(log_excerpt(std::string(11, 'x'), 10), std::string(10, 'x') + "... (11 bytes)");
    // "é" is two bytes: a cut inside it drops the whole character.
    EXPECT_EQ(log_excerpt("abcdefghi\xc3\xa9z", 10), "abcdefghi... (12 bytes)");
    auto big = log_excerpt(std::string(2 << 20, '7'));
    EXPECT_EQ(big, std::string(mw_core::sanitize::kLogExcerptBytes, '7') + "... (2097152 bytes)");
}
