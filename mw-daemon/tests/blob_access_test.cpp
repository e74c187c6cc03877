#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "routes/blobs.hpp"
#include "http/model_caller.hpp"
#include "services/blob_service.hpp"
#include "mw_runner/capped_read.hpp"
#include "../../mw-core/tests/test_env.hpp"

namespace {

using marrowfen::api::ModelCaller;
using marrowfen::api::SeederHealth;
using namespace std::chrono_literals;

mw_core::BlobId blob(uint8_t b) {
    std::array<uint8_t, 32> x{};
    x.fill(b);
    return mw_core::BlobId(x);
}

mw_core::PeerId peer(uint8_t b) {
    mw_core::PeerId::Bytes x{};
    x.fill(b);
    return mw_core::PeerId(x);
}

mw_core::types::CollectionManifest collection(std::string id, std::vector<mw_core::BlobId> blobs) {
    mw_core::types::CollectionManifest m;
    m.id = std::move(id);
    for (const auto& b : blobs) m.files.push_back({b, "f", 1, std::nullopt});
    return m;
}

TEST(BlobAccess, RestrictedCollectionsDecideForEveryoneButTheLocalUser) {
    mw_lfs::collection::CollectionStore store;
    store.add(collection("open", {blob(1), blob(2)}));
    store.add(collection("private", {blob(2), blob(3)}));
    // "private" has an access list that lets peer 7 in.
    marrowfen::api::AclLookup acl = [](std::string_view id, const mw_core::PeerId& p) -> std::optional<bool> {
        if (id != "private") return std::nullopt;
        return p == peer(7);
    };
    struct Case {
        mw_core::BlobId blob;
        ModelCaller caller;
        bool allowed;
    } cases[] = {
        {blob(1), {}, true},                          // only in an unrestricted collection
        {blob(9), {}, true},                          // in no collection
        {blob(2), {}, false},                         // also in a restricted one: anonymous refused
        {blob(3), ModelCaller::from_peer(peer(8)), false},
        {blob(2), ModelCaller::from_peer(peer(7)), true},
        {blob(3), ModelCaller::local(), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(marrowfen::api::blob_accessible(store, acl, c.blob, c.caller), c.allowed)
            << c.blob.to_string() << " " << static_cast<int>(c.caller.kind);
}

// What a job token may store: a regular file inside its own folder, by its text and as opened.
TEST(BlobAccess, JobFilesStayInsideTheJobFolder) {
    mw_test::TempDir dir;
    namespace fs = std::filesystem;
    auto job = marrowfen::api::job_folder_of(dir.path(), "j1");
    EXPECT_EQ(job, dir.path() / "jobs" / "j1");
    fs::create_directories(job / "w");
    std::ofstream(job / "w" / "a") << "a";
    std::ofstream(dir.path() / "secret") << "s";
    fs::create_symlink(dir.path() / "secret", job / "w" / "out");
    fs::create_symlink("a", job / "w" / "in");  // relative: absolute links are refused
    fs::create_symlink(dir.path(), job / "w" / "up");
    fs::create_directories(dir.path() / "jobs" / "j10");
    std::ofstream(dir.path() / "jobs" / "j10" / "b") << "b";
    // Whether the path is inside by its text, and whether it then opens without leaving the folder.
    struct Case {
        fs::path path;
        bool inside;
        bool opens;
    } cases[] = {
        {job / "w" / "a", true, true},
        {job / "w" / "." / "x" / ".." / "a", true, true},
        {job / "w" / "in", true, true},  // a link that stays inside
        {job / "w" / "out", true, false},
        {job / "w" / "up" / "secret", true, false},
        {job / "w", true, false},  // a folder is no file
        {job / "w" / "missing", true, false},
        {job / ".." / ".." / "secret", false, false},
        {job, false, false},
        {dir.path() / "jobs" / "j10" / "b", false, false},
        {fs::path("w") / "a", false, false},  // relative paths name nothing of the job's
    };
    for (const auto& c : cases) {
        auto in = marrowfen::api::relative_inside(c.path, job);
        EXPECT_EQ(in.has_value(), c.inside) << c.path;
        if (!in) continue;
        int fd = mw_compute::runner::open_regular_beneath(in->first, in->second);
        EXPECT_EQ(fd >= 0, c.opens) << c.path;
        if (fd >= 0) ::close(fd);
    }
}

TEST(SeederHealth, FailingSeedersRestLongerAndRecover) {
    SeederHealth h;
    auto t0 = SeederHealth::Clock::time_point{} + 1000s;
    EXPECT_TRUE(h.usable("a", t0));
    h.failed("a", t0);
    EXPECT_FALSE(h.usable("a", t0 + 1s));
    EXPECT_TRUE(h.usable("a", t0 + 2s));
    h.failed("a", t0);
    EXPECT_FALSE(h.usable("a", t0 + 3s));
    EXPECT_TRUE(h.usable("a", t0 + 4s));
    for (int i = 0; i < 20; ++i) h.failed("a", t0);
    EXPECT_FALSE(h.usable("a", t0 + 299s));
    EXPECT_TRUE(h.usable("a", t0 + 300s));  // never more than five minutes
    h.failed("b", t0, 60s);                 // a 429 that asks for a minute
    EXPECT_FALSE(h.usable("b", t0 + 59s));
    EXPECT_TRUE(h.usable("b", t0 + 60s));
    h.succeeded("a");
    EXPECT_TRUE(h.usable("a", t0));
}

}  // namespace
