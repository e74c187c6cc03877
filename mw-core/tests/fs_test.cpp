/*
 * Checks whole-file writing and size-bounded reading against real files in a temporary directory.
 * The write tests read their results back through the same module, while the bound tests prepare
 * their files with plain streams, so that they rest on the reader alone.
 */
#include "mw_core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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
    // stat follows links, but the check above has shown that this path is no longer one, so the
    // mode is that of the new file.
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

TEST(ReadFile, ABoundReadsNoMoreThanItAllows) {
    mw_test::TempDir dir;
    auto exact = dir.path() / "exact";
    // The bound is inclusive: 32 bytes pass under a limit of 32, while 33 give an error and not a
    // shortened result.
    std::ofstream(exact, std::ios::binary) << std::string(32, 'k');
    auto r = fs::read_file(exact, 32);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 32u);
    auto over = dir.path() / "over";
    std::ofstream(over, std::ios::binary) << std::string(33, 'k');
    EXPECT_EQ(fs::read_file(over, 32).error(), std::errc::file_too_large);
    // A sparse file of 3 GiB is refused by its size, without a byte of it read.
    auto sparse = dir.path() / "sparse";
    { std::ofstream(sparse, std::ios::binary); }
    // The LL suffix matters: 3 << 30 is 3221225472, too large for a 32-bit int.
    ASSERT_EQ(::truncate(sparse.c_str(), 3LL << 30), 0);
    EXPECT_EQ(fs::read_file(sparse, 4096).error(), std::errc::file_too_large);
    // A device that never ends is cut off just past the bound.
    EXPECT_EQ(fs::read_file("/dev/zero", 32).error(), std::errc::file_too_large);
}
