// What a new repository may be called: one plain path segment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mw_core/repo_name.hpp"

using mw_core::repo_name::check;

TEST(RepoName, OnePlainSegmentPasses) {
    const std::vector<std::string> names = {"tools", "v1.2-rc", "a b", "caf\xc3\xa9", ".hidden", "x..y", "-dash",
                                            std::string(255, 'n')};
    for (const auto& ok : names) EXPECT_TRUE(check(ok)) << ok;
}

TEST(RepoName, EverythingElseIsRefusedWithItsReason) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "repository name must not be empty"},
        {".", "repository name must not be \".\""},
        {"..", "repository name must not be \"..\""},
        {"a/b", "repository name must be one path segment, without \"/\" or \"\\\""},
        {"/abs", "repository name must be one path segment, without \"/\" or \"\\\""},
        {"a\\b", "repository name must be one path segment, without \"/\" or \"\\\""},
        {std::string("a\0b", 3), "repository name must not hold control characters"},
        {"tab\there", "repository name must not hold control characters"},
        {"del\x7f", "repository name must not hold control characters"},
        {"nel\xc2\x85", "repository name must not hold control characters"},
        {"\xff\xfe", "repository name must be UTF-8 text"},
        {std::string(256, 'n'), "repository name must be at most 255 bytes"},
    };
    for (const auto& [name, why] : cases) {
        auto c = check(name);
        ASSERT_FALSE(c) << name;
        EXPECT_EQ(c.error(), why) << name;
    }
}
