/*
 * Checks that a status code becomes its number followed by the standard phrase, or the bare number
 * when no phrase is known.
 */
#include <gtest/gtest.h>

#include "mw_core/http_status.hpp"

TEST(HttpStatus, CodeAndStandardPhrase) {
    struct Case {
        long status;
        const char* text;
    };
    const Case cases[] = {
        {200, "200 OK"},
        {308, "308 Permanent Redirect"},
        {404, "404 Not Found"},
        {406, "406 Not Acceptable"},
        {429, "429 Too Many Requests"},
        {451, "451 Unavailable For Legal Reasons"},
        {504, "504 Gateway Timeout"},
        // No standard phrase: the code alone.
        {418, "418"},
        {299, "299"},
        {0, "0"},
        {-1, "-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(mw_core::http_status_text(c.status), c.text) << c.status;
    EXPECT_EQ(mw_core::http_reason_phrase(502), "Bad Gateway");
    // An unknown code gives an empty phrase, which a caller can test for before adding a
    // separator.
    EXPECT_TRUE(mw_core::http_reason_phrase(999).empty());
}
