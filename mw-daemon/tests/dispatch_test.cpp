#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "market/worker_loop.hpp"

namespace {

// A runner's long error is cut to 500 bytes without splitting a character.
TEST(Dispatch, FailureReasonIsCutAtACharacterEdge) {
    struct Case {
        std::string name;
        std::string in;
        size_t out_size;
    };
    const std::string two = "\xC3\xA9";  // é
    const Case cases[] = {
        {"short", "exit code 1", 11},
        {"exactly 500", std::string(500, 'a'), 500},
        {"ascii", std::string(700, 'a'), 500},
        {"split two-byte", std::string(499, 'a') + two + "tail", 499},
        {"edge after two-byte", std::string(498, 'a') + two + "tail", 500},
        {"split four-byte", std::string(497, 'a') + "\xF0\x9F\x98\x80" + "x", 497},
    };
    for (const auto& c : cases) {
        auto r = marrowfen::dispatch::failure_reason(c.in);
        EXPECT_EQ(r.size(), c.out_size) << c.name;
        EXPECT_EQ(r, c.in.substr(0, c.out_size)) << c.name;
    }
}

// A runner's error keeps its causes in the job's failure reason: why the job could not start.
TEST(Dispatch, FailureReasonOfAnErrorCarriesItsCauses) {
    mw_core::ContextError spawn("failed to spawn job script");
    spawn.causes = {"sandbox: bind /opt/bin: Permission denied"};
    EXPECT_EQ(marrowfen::dispatch::failure_reason(spawn), "failed to spawn job script: sandbox: bind /opt/bin: Permission denied");
    EXPECT_EQ(marrowfen::dispatch::failure_reason(mw_core::ContextError("repo path missing")), "repo path missing");
    mw_core::ContextError long_cause("repo copy failed");
    long_cause.causes = {std::string(600, 'c')};
    EXPECT_EQ(marrowfen::dispatch::failure_reason(long_cause), "repo copy failed: " + std::string(500 - 18, 'c'));
}

// The sink stores artifacts as blobs named by the SHA-256 of their content (from coreutils), and
// storing the same bytes twice gives the same blob.
TEST(Dispatch, ArtifactSinkStoresBlobs) {
    const auto dir = std::filesystem::temp_directory_path() / ("mw-sink-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto store = std::make_shared<const mw_lfs::store::BlobStore>(dir);
    marrowfen::dispatch::BlobArtifactSink sink(store);
    const std::string bytes("bin\0ary", 7);
    auto a = sink.store_artifact("dist/app.bin", bytes);
    ASSERT_TRUE(a.has_value()) << a.error();
    auto b = sink.store_artifact("again", bytes);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->name, "dist/app.bin");
    EXPECT_EQ(a->size, 7u);
    EXPECT_EQ(a->blob_id, b->blob_id);
    {
        std::ofstream f(dir / "in", std::ios::binary);
        f << bytes;
    }
    const std::string cmd = "sha256sum " + (dir / "in").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[65] = {};
    ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
    ::pclose(p);
    EXPECT_EQ(a->blob_id.to_string(), std::string(buf, 64));
    EXPECT_TRUE(store->has(a->blob_id));
    std::filesystem::remove_all(dir);
}

}  // namespace
