#include "mw_core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_env.hpp"

using namespace mw_core;

TEST(WriteAtomic, ReplacesSymlinkInsteadOfFollowingIt) {
    mw_test::TempDir dir;
    auto target = dir.path() / "victim";
    ASSERT_TRUE(fs::write_atomic(target, std::string_view("keep")));
    auto link = dir.path() / "token";
    std::filesystem::create_symlink(target, link);
    ASSERT_TRUE(fs::write_atomic(link, std::string_view("secret"), {.mode = 0600}));
    EXPECT_EQ(*fs::read_file(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(*fs::read_file(link), "secret");
    struct stat st {};
    ::stat(link.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteAtomic, CreatesParents) {
    mw_test::TempDir dir;
    auto p = dir.path() / "x" / "y" / "f.json";
    ASSERT_TRUE(fs::write_atomic(p, std::string_view("{}")));
    EXPECT_EQ(*fs::read_file(p), "{}");
}
