// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <fstream>

#include <fmt/core.h>

#include "services/caches.hpp"
#include "services/remote_caches.hpp"
#include "mw_core/fs.hpp"

using namespace marrowfen::caches;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// SHA-256 of "hello" (python hashlib), a stand-in blob id.
constexpr std::string_view kHelloHex = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// 2024-05-01T12:00:00Z (python datetime).
constexpr int64_t kMay1 = 1714564800;

mw_core::types::BlobId blob(std::string_view hex = kHelloHex) { return *mw_core::types::BlobId::from_str(hex); }

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("mw-caches-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    void write(std::string_view name, std::string_view text) const { ASSERT_TRUE(mw_core::fs::write_atomic(path / name, text)); }
    std::string read(std::string_view name) const { return mw_core::fs::read_file(path / name).value_or("<missing>"); }
};

CacheEntry entry(std::string key, int64_t secs, uint32_t nanos = 0, uint64_t size = 1) {
    return CacheEntry{std::move(key), blob(), size, {secs, nanos}};
}

}  // namespace

TEST(CacheStore, SavesPrettyJsonAndLoadsItBack) {
    TempDir d;
    auto store = CacheStore::load(d.path / "sub");  // folders are made at the first save
    EXPECT_TRUE(store.entries().empty());
    EXPECT_TRUE(store.insert(entry("deps-linux", kMay1, 500'000'000, 42)));
    EXPECT_TRUE(store.insert(entry("zz", 0, 0, 0)));
    // python: json.dumps([...], indent=2)
    const std::string want =
        "[\n  {\n    \"key\": \"deps-linux\",\n    \"blob_id\": "
        "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\",\n    \"size\": 42,\n    "
        "\"created_at\": \"2024-05-01T12:00:00.500Z\"\n  },\n  {\n    \"key\": \"zz\",\n    \"blob_id\": "
        "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\",\n    \"size\": 0,\n    "
        "\"created_at\": \"1970-01-01T00:00:00Z\"\n  }\n]";
    EXPECT_EQ(mw_core::fs::read_file(d.path / "sub/caches.json").value_or(""), want);
    EXPECT_EQ(fs::status(d.path / "sub/caches.json").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);

    auto again = CacheStore::load(d.path / "sub");
    EXPECT_EQ(again.entries(), store.entries());
    ASSERT_NE(again.get("deps-linux"), nullptr);
    EXPECT_EQ(again.get("deps-linux")->created_at, (mw_core::time::UtcTime{kMay1, 500'000'000}));
    EXPECT_EQ(again.get("DEPS-LINUX"), nullptr);

    auto removed = again.remove("zz");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->key, "zz");
    again.remove("deps-linux");
    EXPECT_EQ(d.read("sub/caches.json"), "[]");
}

TEST(CacheStore, LoadsLenientlyOrNotAtAll) {
    const std::string b(kHelloHex), B = "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824";
    auto obj = [&](std::string key, std::string id, std::string extra = "") {
        return "{" + extra + "\"created_at\":\"2024-05-01T12:00:00Z\",\"size\":3,\"blob_id\":\"" + id + "\",\"key\":\"" + key + "\"}";
    };
    struct Case {
        std::string text;
        std::vector<std::string> keys;  // what loads
    };
    const Case cases[] = {
        {"[" + obj("a", b) + "," + obj("b", B, "\"other\":1,") + "]", {"a", "b"}},
        {"[]", {}},
        {"[" + obj("a", b) + ",{\"key\":\"b\"}]", {}},                           // one object misses fields
        {obj("a", b), {}},                                                       // an object, not an array
        {"[" + obj("a", "xyz") + "]", {}},                                       // not a blob id
        {"[" + obj("a", b) + "", {}},                                            // cut short
        {"[{\"key\":\"a\",\"key\":\"b\",\"blob_id\":\"" + b + "\",\"size\":1,\"created_at\":\"2024-05-01T12:00:00Z\"}]", {}},
    };
    for (const auto& c : cases) {
        TempDir d;
        d.write("caches.json", c.text);
        auto store = CacheStore::load(d.path);
        std::vector<std::string> got;
        for (const auto& [k, e] : store.entries()) got.push_back(k);
        EXPECT_EQ(got, c.keys) << c.text;
        EXPECT_EQ(store.path(), d.path / "caches.json");
    }

    // Two objects with one key: the later one wins.
    TempDir d;
    d.write("caches.json", "[" + obj("a", b) + ",{\"key\":\"a\",\"blob_id\":\"" + std::string(64, '0') +
                               "\",\"size\":9,\"created_at\":\"2020-01-01T00:00:00Z\"}]");
    auto store = CacheStore::load(d.path);
    ASSERT_NE(store.get("a"), nullptr);
    EXPECT_EQ(store.get("a")->size, 9u);
    EXPECT_EQ(store.get("a")->blob_id, blob(std::string(64, '0')));

    TempDir none;
    EXPECT_TRUE(CacheStore::load(none.path).entries().empty());
}

TEST(CacheStore, FirstWriterWinsAndMissesWriteNothing) {
    TempDir d;
    // Extra keys survive only as long as nothing rewrites the file.
    const std::string text = "[{\"key\":\"a\",\"blob_id\":\"" + std::string(kHelloHex) +
                             "\",\"size\":1,\"created_at\":\"2024-05-01T12:00:00Z\",\"note\":\"untouched\"}]";
    d.write("caches.json", text);
    auto store = CacheStore::load(d.path);
    EXPECT_FALSE(store.insert(entry("a", kMay1 + 100, 0, 77)));
    EXPECT_EQ(store.get("a")->size, 1u);
    EXPECT_FALSE(store.remove("missing"));
    EXPECT_EQ(d.read("caches.json"), text);
}

TEST(CacheStore, NewestWithPrefix) {
    TempDir d;
    auto store = CacheStore::load(d.path);
    store.insert(entry("deps-a", kMay1 + 10));
    store.insert(entry("deps-b", kMay1 + 20));
    store.insert(entry("Deps-c", kMay1 + 30));
    store.insert(entry("other", kMay1 + 5));
    EXPECT_EQ(store.newest_with_prefix("")->key, "Deps-c");
    EXPECT_EQ(store.newest_with_prefix("deps-")->key, "deps-b");
    EXPECT_EQ(store.newest_with_prefix("Deps")->key, "Deps-c");
    EXPECT_EQ(store.newest_with_prefix("deps-a")->key, "deps-a");
    EXPECT_FALSE(store.newest_with_prefix("nothing"));
    // Among the entries the caller may see only.
    auto not_b = [](const CacheEntry& e) { return e.key != "deps-b"; };
    EXPECT_EQ(store.newest_with_prefix("deps-", not_b)->key, "deps-a");
    EXPECT_FALSE(store.newest_with_prefix("deps-b", not_b));
}

TEST(CacheStore, FailedSaveKeepsMemoryIndex) {
    TempDir d;
    d.write("blocker", "a file where the folder should be");
    auto store = CacheStore::load(d.path / "blocker");
    EXPECT_TRUE(store.insert(entry("a", kMay1)));
    EXPECT_NE(store.get("a"), nullptr);
    EXPECT_EQ(d.read("blocker"), "a file where the folder should be");
}

namespace {

mw_core::protocol::CacheAnnouncement advert(const mw_core::Identity& id, std::string key, int64_t updated_at,
                                            uint64_t size = 10, std::string_view blob_hex = kHelloHex) {
    mw_core::protocol::CacheAnnouncement a;
    a.owner = id.peer_id();
    a.key = std::move(key);
    a.blob_id = blob(blob_hex);
    a.size = size;
    a.updated_at = updated_at;
    a.sign(id);
    return a;
}

// Two identities, the first with the smaller peer id.
std::pair<mw_core::Identity, mw_core::Identity> ordered_pair() {
    auto a = mw_core::Identity::generate(), b = mw_core::Identity::generate();
    if (b.peer_id() < a.peer_id()) std::swap(a, b);
    return {a, b};
}

}  // namespace

TEST(RemoteCacheDir, RefusesBadAdverts) {
    auto id = mw_core::Identity::generate();
    const auto t = std::chrono::steady_clock::now();
    RemoteCacheDir dir;

    auto tampered = advert(id, "k", kMay1);
    tampered.size += 1;
    auto foreign = advert(id, "k", kMay1);
    foreign.owner = mw_core::Identity::generate().peer_id();

    struct Case {
        mw_core::protocol::CacheAnnouncement ann;
        bool accepted;
    };
    const Case cases[] = {
        {tampered, false},
        {foreign, false},
        {advert(id, "", kMay1), false},
        {advert(id, std::string(129, 'k'), kMay1), false},
        {advert(id, std::string(128, 'k'), kMay1), true},
        {advert(id, "late", 253402300800), false},  // 10000-01-01T00:00:00Z
        {advert(id, "max", std::numeric_limits<int64_t>::max()), false},
        {advert(id, "early", -62167219201), false},  // before year 0
        {advert(id, "last", 253402300799), true},     // 9999-12-31T23:59:59Z
        {advert(id, "first", -62167219200), true},    // 0000-01-01T00:00:00Z
    };
    for (const auto& c : cases) EXPECT_EQ(dir.merge_announcement(c.ann, t), c.accepted) << c.ann.key.size() << " " << c.ann.updated_at;
    EXPECT_EQ(dir.key_count(), 3u);
    EXPECT_EQ(dir.snapshot()[0].key, "first");
}

TEST(RemoteCacheDir, KeyLimitBindsOnlyNewKeys) {
    auto [a, b] = ordered_pair();
    const auto t = std::chrono::steady_clock::now();
    RemoteCacheDir dir;
    for (size_t i = 0; i < kMaxRemoteCacheKeys; ++i) ASSERT_TRUE(dir.merge_announcement(advert(a, "k" + std::to_string(i), kMay1), t));
    EXPECT_FALSE(dir.merge_announcement(advert(a, "one-more", kMay1), t));
    EXPECT_TRUE(dir.merge_announcement(advert(b, "k7", kMay1), t));
    EXPECT_EQ(dir.key_count(), kMaxRemoteCacheKeys);
    EXPECT_EQ(dir.seeders_for("k7").size(), 2u);
}

TEST(RemoteCacheDir, RepeatsRenewAndNewerTimesReplace) {
    auto id = mw_core::Identity::generate();
    const auto t = std::chrono::steady_clock::now();
    const std::string other_blob(64, 'a');
    RemoteCacheDir dir;
    ASSERT_TRUE(dir.merge_announcement(advert(id, "k", kMay1, 10), t));
    // Older time, other blob: renewed only.
    EXPECT_TRUE(dir.merge_announcement(advert(id, "k", kMay1 - 1, 99, other_blob), t + 200s));
    auto e = dir.get_exact("k");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, 10u);
    EXPECT_EQ(e->blob_id, blob());
    EXPECT_EQ(e->updated_at, (mw_core::time::UtcTime{kMay1, 0}));
    EXPECT_EQ(e->received_at, t + 200s);
    dir.prune_expired_at(t + 350s);  // 350 s after the first receipt, 150 s after the renewal
    ASSERT_TRUE(dir.get_exact("k"));

    EXPECT_TRUE(dir.merge_announcement(advert(id, "k", kMay1 + 1, 99, other_blob), t + 201s));
    e = dir.get_exact("k");
    EXPECT_EQ(e->size, 99u);
    EXPECT_EQ(e->blob_id, blob(other_blob));
    EXPECT_EQ(e->updated_at, (mw_core::time::UtcTime{kMay1 + 1, 0}));
    EXPECT_EQ(dir.seeders_for("k").size(), 1u);
}

TEST(RemoteCacheDir, ExpiresAfterFiveMinutes) {
    auto [a, b] = ordered_pair();
    const auto t = std::chrono::steady_clock::now();
    RemoteCacheDir dir;
    dir.merge_announcement(advert(a, "only", kMay1), t);
    dir.merge_announcement(advert(a, "shared", kMay1), t);
    dir.merge_announcement(advert(b, "shared", kMay1), t + 1s);
    dir.merge_announcement(advert(b, "future", kMay1), t + 1000s);

    dir.prune_expired_at(t + 299s);
    EXPECT_EQ(dir.key_count(), 3u);
    dir.prune_expired_at(t + 300s);
    EXPECT_FALSE(dir.get_exact("only"));
    ASSERT_EQ(dir.seeders_for("shared").size(), 1u);
    EXPECT_EQ(dir.seeders_for("shared")[0].owner, b.peer_id());
    EXPECT_TRUE(dir.get_exact("future"));  // received after the instant: kept
    dir.prune_expired_at(t + 301s);
    EXPECT_FALSE(dir.get_exact("shared"));
    EXPECT_EQ(dir.key_count(), 1u);
}

TEST(RemoteCacheDir, OrdersSeedersAndPicksBest) {
    auto [small, big] = ordered_pair();
    auto third = mw_core::Identity::generate();
    const auto t = std::chrono::steady_clock::now();
    RemoteCacheDir dir;
    // Same second from two owners, the bigger id first in the list.
    dir.merge_announcement(advert(big, "same", kMay1, 1), t);
    dir.merge_announcement(advert(small, "same", kMay1, 2), t);
    dir.merge_announcement(advert(third, "same", kMay1 - 5, 3), t);
    auto seeders = dir.seeders_for("same");
    ASSERT_EQ(seeders.size(), 3u);
    EXPECT_EQ(seeders[0].owner, small.peer_id());
    EXPECT_EQ(seeders[1].owner, big.peer_id());
    EXPECT_EQ(seeders[2].owner, third.peer_id());
    EXPECT_EQ(dir.get_exact("same")->owner, big.peer_id());
    EXPECT_TRUE(dir.seeders_for("unknown").empty());
    EXPECT_FALSE(dir.get_exact("unknown"));

    dir.merge_announcement(advert(small, "deps-a", kMay1 + 100), t);
    dir.merge_announcement(advert(small, "deps-abc", kMay1), t);
    dir.merge_announcement(advert(small, "deps-abd", kMay1 - 1), t);
    dir.merge_announcement(advert(small, "deps-abe", kMay1), t);
    EXPECT_EQ(dir.best_with_prefix("deps-")->key, "deps-abe");
    EXPECT_EQ(dir.best_with_prefix("deps-a")->key, "deps-abe");
    EXPECT_EQ(dir.best_with_prefix("deps-abd")->key, "deps-abd");
    EXPECT_EQ(dir.best_with_prefix("")->key, "deps-abe");
    EXPECT_FALSE(dir.best_with_prefix("Deps-"));
    // Equal key and time from two owners: the later one in the key's list.
    EXPECT_EQ(dir.best_with_prefix("sam")->owner, small.peer_id());
}

TEST(RemoteCacheDir, SnapshotRowsAndJson) {
    auto ids = std::array{mw_core::Identity::generate(), mw_core::Identity::generate(), mw_core::Identity::generate()};
    const auto t = std::chrono::steady_clock::now();
    RemoteCacheDir dir;
    EXPECT_EQ(snapshot_json(dir.snapshot()), "[]");
    dir.merge_announcement(advert(ids[0], "k", kMay1 - 10, 5), t);
    dir.merge_announcement(advert(ids[1], "k", kMay1, 7), t);
    dir.merge_announcement(advert(ids[2], "k", kMay1 - 20, 9), t);
    dir.merge_announcement(advert(ids[0], "a", kMay1, 1), t);
    auto rows = dir.snapshot();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].key, "a");
    EXPECT_EQ(rows[1], (RemoteCacheSummary{"k", 3, 7, {kMay1, 0}}));
    // python: json.dumps([...], separators=(",", ":"))
    EXPECT_EQ(snapshot_json({rows[1]}), R"([{"key":"k","seeders":3,"size":7,"updated_at":"2024-05-01T12:00:00Z"}])");
}

TEST(CacheStore, OwnSavesComeBeforeFetchedOnesAndTheMarkIsKept) {
    TempDir d;
    auto store = CacheStore::load(d.path);
    auto fetched = entry("npm-linux-000000", kMay1 + 1'000'000'000, 0, 7);  // a peer's time far ahead
    fetched.from_peer = true;
    store.insert(fetched);
    store.insert(entry("npm-linux-a", kMay1));
    EXPECT_EQ(store.newest_with_prefix("npm-")->key, "npm-linux-a");
    EXPECT_EQ(store.newest_with_prefix("npm-linux-0")->key, "npm-linux-000000");
    store.remove("npm-linux-a");
    // python: json.dumps([...], indent=2)
    EXPECT_EQ(d.read("caches.json"),
              "[\n  {\n    \"key\": \"npm-linux-000000\",\n    \"blob_id\": "
              "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\",\n    \"size\": 7,\n    "
              "\"created_at\": \"2056-01-08T13:46:40Z\",\n    \"from_peer\": true\n  }\n]");
    auto again = CacheStore::load(d.path);
    ASSERT_NE(again.get("npm-linux-000000"), nullptr);
    EXPECT_TRUE(again.get("npm-linux-000000")->from_peer);
}

TEST(CacheStore, SharedBlobMarkIsKeptInTheFileOnlyWhenSet) {
    TempDir d;
    auto store = CacheStore::load(d.path);
    auto e = entry("k", kMay1, 0, 5);
    e.shared_blob = true;
    EXPECT_TRUE(store.insert(e));
    // python: json.dumps([...], indent=2)
    EXPECT_EQ(d.read("caches.json"),
              "[\n  {\n    \"key\": \"k\",\n    \"blob_id\": "
              "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\",\n    \"size\": 5,\n    "
              "\"created_at\": \"2024-05-01T12:00:00Z\",\n    \"shared_blob\": true\n  }\n]");
    auto again = CacheStore::load(d.path);
    ASSERT_NE(again.get("k"), nullptr);
    EXPECT_TRUE(again.get("k")->shared_blob);
    EXPECT_FALSE(again.owns_blob(blob()));
    EXPECT_TRUE(again.insert(entry("own", kMay1)));
    EXPECT_TRUE(again.owns_blob(blob()));
}

TEST(CacheStore, TheSavingJobsRepositoryIsKeptInTheFileOnlyWhenSet) {
    TempDir d;
    auto store = CacheStore::load(d.path);
    auto e = entry("k", kMay1, 0, 5);
    e.repo = "beta";
    EXPECT_TRUE(store.insert(e));
    EXPECT_TRUE(store.insert(entry("mine", kMay1, 0, 5)));
    // python: json.dumps([...], indent=2)
    EXPECT_EQ(d.read("caches.json"),
              "[\n  {\n    \"key\": \"k\",\n    \"blob_id\": "
              "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\",\n    \"size\": 5,\n    "
              "\"created_at\": \"2024-05-01T12:00:00Z\",\n    \"repo\": \"beta\"\n  },\n  {\n    \"key\": \"mine\",\n"
              "    \"blob_id\": \"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\",\n    \"size\": 5,\n"
              "    \"created_at\": \"2024-05-01T12:00:00Z\"\n  }\n]");
    auto again = CacheStore::load(d.path);
    ASSERT_NE(again.get("k"), nullptr);
    EXPECT_EQ(again.get("k")->repo, "beta");
    EXPECT_EQ(again.get("mine")->repo, std::nullopt);
}

TEST(CacheStore, AnUploadIsClaimedOnceByItsOwnCallerWithinTheWindow) {
    CacheStore store;
    const auto t0 = std::chrono::steady_clock::time_point{} + 10h;
    const auto other = blob(std::string(64, 'a'));
    store.note_upload(blob(), "job-1", t0);
    EXPECT_FALSE(store.claim_upload(blob(), "job-2", t0));
    EXPECT_FALSE(store.claim_upload(blob(), "", t0));
    EXPECT_TRUE(store.claim_upload(blob(), "job-1", t0 + 1s));
    EXPECT_FALSE(store.claim_upload(blob(), "job-1", t0 + 2s));  // taken already

    store.note_upload(other, "", t0);
    EXPECT_FALSE(store.claim_upload(other, "", t0 + CacheStore::kUploadClaimWindow));
    store.note_upload(other, "", t0);
    EXPECT_TRUE(store.claim_upload(other, "", t0 + CacheStore::kUploadClaimWindow - 1s));
}

TEST(CacheStore, UploadsKeptAreBoundedOldestFirst) {
    CacheStore store;
    const auto t0 = std::chrono::steady_clock::time_point{} + 10h;
    auto nth = [](size_t i) {
        std::string hex = fmt::format("{:064x}", i + 1);
        return blob(hex);
    };
    for (size_t i = 0; i <= CacheStore::kKeptUploads; ++i) store.note_upload(nth(i), "", t0 + std::chrono::milliseconds(i));
    EXPECT_FALSE(store.claim_upload(nth(0), "", t0 + 1s));  // the oldest made room
    EXPECT_TRUE(store.claim_upload(nth(1), "", t0 + 1s));
    EXPECT_TRUE(store.claim_upload(nth(CacheStore::kKeptUploads), "", t0 + 1s));
}
#pragma GCC diagnostic pop
