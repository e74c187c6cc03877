/*
 * Checks the capped readers on real files in temporary folders. The tail readers give the last
 * bytes up to a cap, the exact readers the whole file or nothing, and the variants that take a
 * root also refuse paths that lead out of it. A tail that cannot be read is an empty string,
 * whereas the exact readers tell an empty file from a missing one.
 */
#include "mw_runner/capped_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runner_fixture.hpp"

namespace mw_compute::runner {
namespace {

using mw_runner_test::pattern_bytes;
using mw_runner_test::TempDir;
using mw_runner_test::write_file;

// The log has 10485760 bytes and the cap is 8388608, so the first 2097152 are dropped.
TEST(ReadCappedTail, LastBytesOfALongLog) {
    TempDir dir;
    const std::string content = pattern_bytes(10 << 20);
    write_file(dir.path() / "stdout.log", content);
    const std::string tail = read_capped_tail(dir.path() / "stdout.log", kLogTailCap);
    // Written as a number, so a changed kLogTailCap fails here.
    ASSERT_EQ(tail.size(), 8388608u);
    EXPECT_EQ(tail, content.substr(content.size() - 8388608));

    write_file(dir.path() / "short.log", "12345");
    // A file exactly as long as the cap comes back whole; with a cap of 3 only its end does.
    EXPECT_EQ(read_capped_tail(dir.path() / "short.log", 5), "12345");
    EXPECT_EQ(read_capped_tail(dir.path() / "short.log", 3), "345");
    EXPECT_EQ(read_capped_tail(dir.path() / "missing.log", 5), "");
    EXPECT_EQ(read_capped_tail(dir.path(), 5), "");  // a folder
}

// 262144 bytes are at the cap and are returned, 262145 give nothing: the exact reader does not
// shorten a file.
TEST(ReadCappedExact, WholeFileOrNothing) {
    TempDir dir;
    const std::string at_cap = pattern_bytes(262144);
    write_file(dir.path() / "a", at_cap);
    write_file(dir.path() / "b", pattern_bytes(262145));
    write_file(dir.path() / "empty", "");
    EXPECT_EQ(read_capped_exact(dir.path() / "a", kSummaryCap), at_cap);
    EXPECT_EQ(read_capped_exact(dir.path() / "b", kSummaryCap), std::nullopt);
    // An empty file is a success with an empty string, not nullopt.
    EXPECT_EQ(read_capped_exact(dir.path() / "empty", kSummaryCap), std::string());
    EXPECT_EQ(read_capped_exact(dir.path() / "missing", kSummaryCap), std::nullopt);
    EXPECT_EQ(read_capped_exact(dir.path(), kSummaryCap), std::nullopt);
}

// The ways out tried are an absolute link, relative links, a linked folder and plain ".."
// components.
TEST(ReadCappedBeneath, LinksOutOfTheFolderReadAsMissing) {
    TempDir dir;
    const auto root = dir.path() / "job";
    write_file(dir.path() / "outside.key", "private key");
    write_file(root / "workspace" / "dist" / "app.bin", "app");
    write_file(root / "summary.md", "ok");
    std::filesystem::create_symlink(dir.path() / "outside.key", root / "abs_out");
    // A relative target is resolved from the folder that holds the link, so this one does reach
    // the existing file. The refusal is thus not that of a dangling link.
    std::filesystem::create_symlink("../outside.key", root / "rel_out");
    std::filesystem::create_directories(root / "deep");
    // One folder deeper, so it takes one more ".." to reach the same file.
    std::filesystem::create_symlink("../../outside.key", root / "deep" / "up");
    std::filesystem::create_symlink(dir.path(), root / "dir_out");

    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"summary.md", "ok"},
        {"./workspace//dist/app.bin", "app"},
        {"abs_out", std::nullopt},
        {"rel_out", std::nullopt},
        {"deep/up", std::nullopt},
        {"dir_out/outside.key", std::nullopt},
        {"../outside.key", std::nullopt},
        {"workspace/../../outside.key", std::nullopt},
        {"", std::nullopt},
        {"workspace", std::nullopt},
        {"nope", std::nullopt},
    };
    // The cap of 100 is above the size of each file here, so a missing result comes from the path
    // and not from the length. The tail reader must agree, with "" in place of nullopt.
    for (const auto& [rel, want] : cases) {
        EXPECT_EQ(read_capped_exact_beneath(root, rel, 100), want) << rel;
        EXPECT_EQ(read_capped_tail_beneath(root, rel, 100), want.value_or("")) << rel;
    }
    // An absolute path is refused too, not resolved from the file system's root.
    EXPECT_EQ(read_capped_exact_beneath(root, dir.path() / "outside.key", 100), std::nullopt);
}

// A job that replaced the folder itself (its workspace) by a link to another folder gets
// nothing of that folder, whatever the path below it.
TEST(ReadCappedBeneath, RootReplacedByALinkReadsAsMissing) {
    TempDir dir;
    write_file(dir.path() / "node" / "identity.key", "private key");
    write_file(dir.path() / "node" / "keys" / "wallet", "wallet");
    std::filesystem::create_directories(dir.path() / "job");
    std::filesystem::create_directory_symlink(dir.path() / "node", dir.path() / "job" / "workspace");
    const auto root = dir.path() / "job" / "workspace";
    // These files exist behind the link, so only the check of the root itself can make them read
    // as missing.
    for (const char* rel : {"identity.key", "keys/wallet", "./identity.key"}) {
        EXPECT_EQ(read_capped_exact_beneath(root, rel, 100), std::nullopt) << rel;
        EXPECT_EQ(read_capped_tail_beneath(root, rel, 100), "") << rel;
        // -1 means no descriptor was opened, so the test has none to close.
        EXPECT_EQ(open_regular_beneath(root, rel), -1) << rel;
    }
}

#if defined(__linux__)
// The counterpart of the refusals: a link is followed when its target lies under the root, both as
// a folder on the way ("dist/latest") and as the last name ("app").
TEST(ReadCappedBeneath, LinksThatStayInsideAreFollowed) {
    TempDir dir;
    const auto root = dir.path() / "ws";
    write_file(root / "dist" / "v1" / "app", "v1");
    std::filesystem::create_symlink("v1", root / "dist" / "latest");
    std::filesystem::create_symlink("dist/v1/app", root / "app");
    EXPECT_EQ(read_capped_exact_beneath(root, "dist/latest/app", 10), "v1");
    EXPECT_EQ(read_capped_exact_beneath(root, "app", 10), "v1");
}
#endif

// A plain open of a FIFO for reading waits for a writer, and none ever comes here. A reader that
// blocked would hang the test instead of failing it.
TEST(ReadCapped, FifoDoesNotBlock) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "summary.md").c_str(), 0600), 0);
    EXPECT_EQ(read_capped_exact(dir.path() / "summary.md", 10), std::nullopt);
    EXPECT_EQ(read_capped_tail(dir.path() / "summary.md", 10), "");
    EXPECT_EQ(read_capped_exact_beneath(dir.path(), "summary.md", 10), std::nullopt);
}

}  // namespace
}  // namespace mw_compute::runner
