#include "routes/display_name.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../mw-core/tests/test_env.hpp"
#include "mw_core/identity.hpp"

using marrowfen::api::current_display_name;
using namespace mw_core::identity;

TEST(CurrentDisplayName, FollowsEveryChange) {
    mw_test::TempDir dir;
    mw_test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    mw_test::ScopedEnv home("HOME", dir.path().string());
    EXPECT_FALSE(current_display_name());
    ASSERT_TRUE(save_display_name("alpha"));
    EXPECT_EQ(current_display_name(), "alpha");
    EXPECT_EQ(current_display_name(), "alpha");
    ASSERT_TRUE(save_display_name("bravo"));  // same size, a new file put in place
    EXPECT_EQ(current_display_name(), "bravo");
    { std::ofstream(default_name_path()) << "in place"; }  // the same file, rewritten
    EXPECT_EQ(current_display_name(), "in place");
    std::filesystem::remove(default_name_path());
    EXPECT_FALSE(current_display_name());
    // Another home is another file.
    mw_test::TempDir other;
    mw_test::ScopedEnv home2("HOME", other.path().string());
    ASSERT_TRUE(save_display_name("other"));
    EXPECT_EQ(current_display_name(), "other");
}
