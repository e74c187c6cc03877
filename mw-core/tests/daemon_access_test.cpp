// The one rule by which local programs find the daemon's API token.
#include <gtest/gtest.h>

#include <fstream>

#include "mw_core/daemon_access.hpp"
#include "test_env.hpp"

namespace da = mw_core::daemon_access;

// HOME counts whenever it is readable text, even when empty, which gives a path relative to the
// working directory. An unset value and one that is not UTF-8 both fall back to the temp
// directory.
TEST(DaemonAccess, TokenPathFollowsHomeWhenItIsText) {
    const auto tmp = std::filesystem::temp_directory_path();
    struct Case {
        std::optional<std::string> home;
        std::filesystem::path want;
    } cases[] = {
        {"/home/alice", "/home/alice/.local/share/marrowfen/api.token"},
        {"", ".local/share/marrowfen/api.token"},
        {std::nullopt, tmp / "marrowfen-api.token"},
        {std::string("/home/\xff\xfe"), tmp / "marrowfen-api.token"},
    };
    for (const auto& c : cases) {
        mw_test::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(da::api_token_path(), c.want) << c.home.value_or("(unset)");
        // Both tokens share one directory, so with HOME unset this expects cluster.token directly
        // under the temp directory.
        EXPECT_EQ(da::cluster_token_path(), c.want.parent_path() / "cluster.token");
    }
}

TEST(DaemonAccess, ReadsTheTokenTrimmedAndBuildsTheHeaderAndUrl) {
    mw_test::TempDir dir;
    mw_test::ScopedEnv home("HOME", dir.path().string());
    EXPECT_FALSE(da::read_api_token());
    std::filesystem::create_directories(da::api_token_path().parent_path());
    // The unnamed stream closes at the end of the statement, so the bytes reach the file before
    // the read. Blank content counts as no token.
    std::ofstream(da::api_token_path()) << " \n";
    EXPECT_FALSE(da::read_api_token());
    std::ofstream(da::api_token_path()) << "  abcDEF123\n";
    EXPECT_EQ(da::read_api_token(), "abcDEF123");
    EXPECT_EQ(da::bearer_value("abc"), "Bearer abc");
    EXPECT_EQ(da::local_api_url(), "http://127.0.0.1:7878");
    EXPECT_EQ(da::local_api_url(9001), "http://127.0.0.1:9001");
}
