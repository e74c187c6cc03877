/*
 * Checks which messages the log filter lets through and how long a written line can get. The
 * filter is shared by the whole process, so both tests set it before they look at anything.
 */
#include "mw_core/log.hpp"

#include <gtest/gtest.h>

using namespace mw_core::log;

TEST(LogFilter, Directives) {
    ASSERT_TRUE(set_filter("info"));
    EXPECT_TRUE(enabled(Level::Info, "mw_dht::node"));
    EXPECT_FALSE(enabled(Level::Debug, "mw_dht::node"));

    // The longest matching target decides: mw_dht::node gets trace, mw_dht::store gets debug from
    // its parent, and marrowfen::api falls back to the bare warn.
    ASSERT_TRUE(set_filter("warn,mw_dht=debug,mw_dht::node=trace"));
    EXPECT_TRUE(enabled(Level::Trace, "mw_dht::node"));
    EXPECT_TRUE(enabled(Level::Debug, "mw_dht::store"));
    EXPECT_FALSE(enabled(Level::Trace, "mw_dht::store"));
    EXPECT_FALSE(enabled(Level::Info, "marrowfen::api"));
    EXPECT_FALSE(enabled(Level::Debug, "mw_dhtx"));  // prefix only at a module boundary

    // Only target directives: other targets are silent.
    ASSERT_TRUE(set_filter("marrowfen::api=debug"));
    EXPECT_FALSE(enabled(Level::Error, "mw_core"));

    // Unparsable: back to "info".
    EXPECT_FALSE(set_filter("mw_dht=loud"));
    EXPECT_TRUE(enabled(Level::Info, "anything"));
    EXPECT_FALSE(enabled(Level::Debug, "anything"));
    set_filter("info");
}

TEST(LogLines, NoLineGrowsPastItsBound) {
    ASSERT_TRUE(set_filter("info"));
    testing::internal::CaptureStdout();
    // 3 << 20 is 3145728, the size that the shortened line has to report at its end.
    write(Level::Info, "mw_core", std::string(3 << 20, '9'));
    write(Level::Info, "mw_core", "short");
    std::fflush(stdout);
    auto out = testing::internal::GetCapturedStdout();
    auto first = out.substr(0, out.find('\n'));
    EXPECT_LT(first.size(), 9000u);
    EXPECT_TRUE(first.ends_with("... (3145728 bytes)")) << first.substr(first.size() - 40);
    EXPECT_TRUE(out.find("mw_core: short\n") != std::string::npos);
}
