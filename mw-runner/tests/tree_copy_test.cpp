#include "mw_runner/tree_copy.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "mw_runner/local_executor.hpp"
#include "mw_core/process.hpp"
#include "runner_fixture.hpp"

namespace mw_compute::runner {
namespace {

using mw_runner_test::TempDir;
namespace fs = std::filesystem;

std::string sh(const std::string& script, const fs::path& cwd) {
    mw_core::process::Command cmd{.program = "sh", .args = {"-c", script}, .cwd = cwd};
    auto r = mw_core::process::run(cmd);
    EXPECT_TRUE(r && r->status.success()) << script << (r ? r->err : std::string());
    return r ? r->out : "";
}

// Every entry as `find` describes it: name, kind, mode, owner, group, size of files and links,
// modification and access times to the nanosecond, link target, number of names.
std::string listing(const fs::path& root) {
    return sh("find . -printf '%P|%y|%m|%U|%G|%T@|%A@|%l|%n|' -a \\( -type d -printf '-\\n' -o -printf '%s\\n' \\) "
              "| LC_ALL=C sort",
              root);
}

// A tree with every kind a checkout can hold, made by the shell: folders (one read-only, one
// with a set-group-id bit), files of several modes (one of another owner, one empty), links
// inside and out of the tree and a dangling one, two names of one file, a fifo. Access times
// lie in the future, so reading the tree twice does not move them.
void make_tree(const fs::path& src) {
    sh("mkdir -p src/a/b src/ro src/sg && cd src && "
       "printf 'hello\\n' > a/file.txt && printf '#!/bin/sh\\n' > a/b/run.sh && chmod 755 a/b/run.sh && "
       "head -c 100000 /dev/urandom > a/big.bin && : > empty && printf s > a/secret && chmod 600 a/secret && "
       "printf o > owned && chown 1234:5678 owned && chmod 4755 owned && "
       "ln -s file.txt a/link && ln -s /etc/passwd out && ln -s ../nowhere a/b/dangling && "
       "ln a/file.txt a/b/hard && mkfifo a/pipe && chmod 640 a/pipe && "
       "printf r > ro/file && chmod 2775 sg && "
       "find . -exec touch -h -m -d '2001-02-03 04:05:06.123456789' {} + && "
       "find . -exec touch -h -a -d '2031-01-01 00:00:00.987654321' {} + && "
       "touch -m -d '1999-12-31 23:59:59.5' a/b && touch -h -m -d '2002-01-01' a/link && "
       "touch -h -a -d '2031-01-01 00:00:00.987654321' a/b a/link && chmod 555 ro",
       src.parent_path());
}

TEST(TreeCopy, MatchesWhatCpArchiveMakes) {
    TempDir dir;
    const fs::path src = dir.path() / "src";
    make_tree(src);
    sh("cp -a src reference", dir.path());
    const auto ours = copy_tree(src, dir.path() / "ours");
    ASSERT_TRUE(ours) << ours.error();
    // What it counted is what `find` sums over the copy, each name of a file counted.
    EXPECT_EQ(std::to_string(*ours) + "\n",
              sh("find . -type f -printf '%s\\n' | awk '{s += $1} END {print s}'", dir.path() / "reference"));
    const std::string want = listing(dir.path() / "reference");
    EXPECT_EQ(listing(dir.path() / "ours"), want);
    // The fixture is what the test means it to be.
    for (const char* kind : {"|d|555|", "|d|2775|", "|l|", "|p|640|", "|f|4755|1234|5678|", "|f|600|"})
        EXPECT_NE(want.find(kind), std::string::npos) << kind;
    // Both names of one file are one file in the copy too, and the contents are the same.
    EXPECT_EQ(sh("stat -c %i a/file.txt a/b/hard | uniq | wc -l", dir.path() / "ours"), "1\n");
    EXPECT_EQ(sh("cd ours && find . -type f -exec sha256sum {} + | LC_ALL=C sort", dir.path()),
              sh("cd reference && find . -type f -exec sha256sum {} + | LC_ALL=C sort", dir.path()));
}

// Given to an owner, the copy is what `cp -a` and a `chown -hR` after it make: every entry
// theirs, files without their set-id bits, folders with theirs.
TEST(TreeCopy, GivenToAnOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
    TempDir dir;
    const fs::path src = dir.path() / "src";
    make_tree(src);
    sh("cp -a src reference && chown -hR 4324:4325 reference", dir.path());
    const auto ours = copy_tree(src, dir.path() / "ours", nullptr, Owner{4324, 4325});
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(listing(dir.path() / "ours"), listing(dir.path() / "reference"));
}

TEST(TreeCopy, RefusesDevicesAndSocketsAndNamesThem) {
    TempDir dir;
    const fs::path src = dir.path() / "repo";
    fs::create_directories(src / "sub");
    sh("printf x > README && python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' sub/sock",
       src);
    struct Case {
        std::string name;
        fs::path from;
        std::string error;
    };
    const Case cases[] = {
        {"socket", src, (src / "sub" / "sock").string() + ": a device or socket is not copied"},
        {"missing source", dir.path() / "nope", (dir.path() / "nope").string() + ": No such file or directory"},
    };
    // A copy into the tree itself ends instead of growing without end.
    sh("mkdir -p plain/a && echo x > plain/a/f && echo y > plain/z", dir.path());
    const auto inside = copy_tree(dir.path() / "plain", dir.path() / "plain" / "a" / "copy");
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error(), (dir.path() / "plain" / "a" / "copy").string() + ": the copy lies inside the folder copied");
    for (const auto& c : cases) {
        const auto r = copy_tree(c.from, dir.path() / ("to-" + c.name));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    if (::geteuid() == 0) {
        sh("mknod sub/dev c 1 3 && rm sub/sock", src);
        const auto r = copy_tree(src, dir.path() / "to-device");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (src / "sub" / "dev").string() + ": a device or socket is not copied");
    }
    // The local executor reports it as a failed copy, with the entry named.
    const auto ex = local::LocalExecutor(dir.path() / "jobs", {});
    job::ComputeJob job;
    job.id = "job-1";
    job.config.steps.push_back({"s", "true", {}, false, std::nullopt, std::nullopt});
    sh("mkfifo sub/fifo && rm -f sub/dev && python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "
       "sub/sock", src);
    const auto r = ex.run_job_blocking(job, src, mw_core::Identity::from_seed(mw_core::Identity::Seed{3}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "repo copy failed");
    EXPECT_EQ(r.error().causes, (std::vector<std::string>{(src / "sub" / "sock").string() + ": a device or socket is not copied"}));
}

TEST(TreeCopy, CancelStopsTheCopy) {
    TempDir dir;
    sh("mkdir src && for i in 1 2 3; do echo $i > src/f$i; done", dir.path());
    std::atomic<bool> cancel = true;
    const auto r = copy_tree(dir.path() / "src", dir.path() / "to", &cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
}

}  // namespace
}  // namespace mw_compute::runner
