#include "mw_core/utf8.hpp"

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
