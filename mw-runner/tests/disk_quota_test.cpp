/*
 * Builds small directory trees in a temporary directory and checks the size counted for them and
 * the quota verdict. The count goes down into subdirectories but not through symlinks, and a
 * missing directory counts as zero bytes.
 */
#include "mw_runner/disk_quota.hpp"

#include <gtest/gtest.h>

#include "runner_fixture.hpp"

namespace mw_compute::runner {
namespace {

using mw_runner_test::TempDir;
using mw_runner_test::write_file;

TEST(DirSizeBytes, CountsRegularFilesNotLinks) {
    TempDir dir;
    const auto job = dir.path() / "job";
    write_file(job / "a", std::string(1000, 'x'));
    write_file(job / "sub" / "deeper" / "b", std::string(24, 'y'));
    write_file(dir.path() / "big", std::string(3 << 20, 'z'));
    std::filesystem::create_symlink(dir.path() / "big", job / "link_to_big");
    // Following this link would lead back to the directory that holds the job, and so round in a
    // circle.
    std::filesystem::create_symlink(dir.path(), job / "link_to_parent");
    EXPECT_EQ(dir_size_bytes(job), 1024u);
    EXPECT_EQ(dir_size_bytes(dir.path() / "missing"), 0u);
}

TEST(EnforceDiskQuota, WholeMebibytesAgainstTheQuota) {
    TempDir dir;
    struct Case {
        size_t bytes;
        uint64_t quota;
        bool ok;
    };
    // Sizes are cut down to whole mebibytes before the comparison: one byte short of 2 MiB counts
    // as 1 and passes a quota of 1, while 2 MiB fails. A quota of 0 means no limit.
    const Case cases[] = {
        {1 << 20, 1, true},
        {(1 << 20) + 1, 1, true},
        {(2 << 20) - 1, 1, true},
        {2 << 20, 1, false},
        {3 << 20, 0, true},
    };
    for (const auto& c : cases) {
        const auto job = dir.path() / std::to_string(c.bytes);
        write_file(job / "f", std::string(c.bytes, 'x'));
        auto r = enforce_disk_quota(job, c.quota);
        EXPECT_EQ(r.has_value(), c.ok) << c.bytes;
    }
    auto over = enforce_disk_quota(dir.path() / std::to_string(2 << 20), 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "job disk quota exceeded: 2MB used, 1MB allowed");
}

}  // namespace
}  // namespace mw_compute::runner
