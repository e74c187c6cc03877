/*
 * Checks base64 in both alphabets against fixed pairs, each run in both directions, and the form
 * of random UUIDs. The refused texts pin down how strict the decoder is.
 */
#include "mw_core/base64.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "mw_core/crypto.hpp"

using namespace mw_core;

TEST(Base64, KnownValuesBothAlphabets) {
    // RFC 4648 test vectors and a value that differs between alphabets (0xfb 0xff).
    struct Case {
        std::string in, std_, url;
    } cases[] = {{"", "", ""},
                 {"f", "Zg==", "Zg"},
                 {"fo", "Zm8=", "Zm8"},
                 {"foo", "Zm9v", "Zm9v"},
                 {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                 {"\xfb\xff", "+/8=", "-_8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(c.in), c.std_);
        EXPECT_EQ(base64::encode(c.in, base64::Alphabet::UrlNoPad), c.url);
        auto d = base64::decode(c.std_);
        ASSERT_TRUE(d);
        EXPECT_EQ(std::string(d->begin(), d->end()), c.in);
        auto u = base64::decode(c.url, base64::Alphabet::UrlNoPad);
        ASSERT_TRUE(u);
        EXPECT_EQ(std::string(u->begin(), u->end()), c.in);
    }
    // In order: no padding, half the padding, a set bit left over after the one byte ("h" is 33,
    // "g" is 32), a blank, a line end, and a sign outside the alphabet.
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Z m9v", "Zm9v\n", "*A=="}) EXPECT_FALSE(base64::decode(bad)) << bad;
    EXPECT_FALSE(base64::decode("Zg==", base64::Alphabet::UrlNoPad));
}

TEST(Uuid, Version4Form) {
    auto u = crypto::uuid_v4();
    // The fixed 4 is the version digit, and 8, 9, a or b carries the variant bits.
    EXPECT_TRUE(std::regex_match(u, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << u;
    EXPECT_NE(u, crypto::uuid_v4());
}
