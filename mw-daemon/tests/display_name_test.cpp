#include "routes/display_name.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "../../mw-core/tests/test_env.hpp"
#include "mw_core/identity.hpp"

using marrowfen::api::current_display_name;
using marrowfen::api::display_name_changed;
using namespace mw_core::identity;

namespace {

// A change made beside the daemon shows within about a second: polls a little longer than that.
std::optional<std::string> seen_within_seconds(const std::optional<std::string>& want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto got = current_display_name();
    while (got != want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = current_display_name();
    }
    return got;
}

}  // namespace

TEST(CurrentDisplayName, FollowsEveryChange) {
    mw_test::TempDir dir;
    mw_test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    mw_test::ScopedEnv home("HOME", dir.path().string());
    display_name_changed();  // nothing left from another test's home
    EXPECT_FALSE(current_display_name());
    // Saved through the daemon (the profile route tells the cache): seen at once.
    ASSERT_TRUE(save_display_name("alpha"));
    display_name_changed();
    EXPECT_EQ(current_display_name(), "alpha");
    EXPECT_EQ(current_display_name(), "alpha");
    ASSERT_TRUE(save_display_name("bravo"));  // same size, a new file put in place
    display_name_changed();
    EXPECT_EQ(current_display_name(), "bravo");
    // Changed beside the daemon: seen within the recheck interval.
    { std::ofstream(default_name_path()) << "in place"; }  // the same file, rewritten
    EXPECT_EQ(seen_within_seconds("in place"), "in place");
    std::filesystem::remove(default_name_path());
    EXPECT_EQ(seen_within_seconds(std::nullopt), std::nullopt);
    // Another home is another file.
    mw_test::TempDir other;
    mw_test::ScopedEnv home2("HOME", other.path().string());
    ASSERT_TRUE(save_display_name("other"));
    EXPECT_EQ(seen_within_seconds("other"), "other");
}

TEST(CurrentDisplayName, ASaveThroughTheDaemonReachesEveryThread) {
    mw_test::TempDir dir;
    mw_test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    mw_test::ScopedEnv home("HOME", dir.path().string());
    ASSERT_TRUE(save_display_name("first"));
    display_name_changed();
    // Threads that keep their copies: each reads, the name is saved anew, each reads again.
    constexpr size_t n = 4;
    std::vector<std::optional<std::string>> before(n), after(n);
    std::barrier read_once(n + 1), saved(n + 1);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < n; ++i)
        ts.emplace_back([&, i] {
            before[i] = current_display_name();
            read_once.arrive_and_wait();
            saved.arrive_and_wait();
            after[i] = current_display_name();
        });
    read_once.arrive_and_wait();
    ASSERT_TRUE(save_display_name("second"));
    display_name_changed();
    saved.arrive_and_wait();
    for (auto& t : ts) t.join();
    for (auto& b : before) EXPECT_EQ(b, "first");
    for (auto& a : after) EXPECT_EQ(a, "second");
}
