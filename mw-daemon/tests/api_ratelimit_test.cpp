#include <gtest/gtest.h>

#include "http/ratelimit.hpp"

using marrowfen::ratelimit::RateLimiter;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ApiRateLimiter, CountsReadsAndWritesApart) {
    RateLimiter rl(60s);
    auto t0 = Clock::now();
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(rl.check("10.0.0.1", true, t0).limited);
    auto v = rl.check("10.0.0.1", true, t0 + 10300ms);
    EXPECT_TRUE(v.limited);
    EXPECT_EQ(v.retry_after, 49u);
    // Reads of the same address and writes of another are unaffected.
    EXPECT_FALSE(rl.check("10.0.0.1", false, t0).limited);
    EXPECT_FALSE(rl.check("10.0.0.2", true, t0).limited);
    for (int i = 1; i < 600; ++i) ASSERT_FALSE(rl.check("10.0.0.1", false, t0).limited);
    EXPECT_TRUE(rl.check("10.0.0.1", false, t0).limited);
}

TEST(ApiRateLimiter, WindowEndsExactlyAfterItsLength) {
    RateLimiter rl(60s);
    auto t0 = Clock::now();
    for (int i = 0; i < 60; ++i) rl.check("a", true, t0);
    // Limited requests neither count nor push the window's end later.
    EXPECT_EQ(rl.check("a", true, t0 + 59600ms).retry_after, 1u);
    EXPECT_EQ(rl.check("a", true, t0 + 59999ms).retry_after, 1u);
    EXPECT_FALSE(rl.check("a", true, t0 + 60s).limited);
}

TEST(ApiRateLimiter, FullTableDropsExpiredThenHalf) {
    auto t0 = Clock::now();
    {
        RateLimiter rl(60s);
        for (int i = 0; i < 4096; ++i) rl.check("h" + std::to_string(i), false, t0);
        EXPECT_FALSE(rl.check("new", false, t0 + 1s).limited);
        EXPECT_EQ(rl.size(), 2049u);
    }
    {
        RateLimiter rl(60s);
        for (int i = 0; i < 4096; ++i) rl.check("h" + std::to_string(i), false, t0);
        EXPECT_FALSE(rl.check("new", false, t0 + 61s).limited);
        EXPECT_EQ(rl.size(), 1u);
    }
}
