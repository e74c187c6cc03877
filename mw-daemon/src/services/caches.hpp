#pragma once
// CI build caches: the node's own index of saved caches ("caches.json" in the data folder).
// The adverts of caches that other peers hold are in remote_caches.hpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mw_core/identity.hpp"
#include "mw_core/protocol.hpp"
#include "mw_core/time.hpp"
#include "mw_core/types.hpp"

namespace marrowfen::api {
class FileSaver;  // services/file_saver.hpp
}

namespace marrowfen::caches {

// One saved cache: the blob holding the archived folder, under its key.
struct CacheEntry {
    std::string key;  // compared byte for byte
    mw_core::types::BlobId blob_id;
    uint64_t size = 0;
    mw_core::time::UtcTime created_at;
    // The blob was in the store for another use before any cache took it: deleting the cache
    // leaves it. Written to the file only when set.
    bool shared_blob = false;
    // Fetched from a peer that advertised it: served to this node's jobs, never advertised by this
    // node as its own. Written to the file only when set.
    bool from_peer = false;
    // The repository of the job that saved it; none when the node's own user did. Written to the
    // file only when set.
    std::optional<std::string> repo{};

    bool operator==(const CacheEntry&) const = default;
};

// The local cache index, mirrored whole to its file after every change.
class CacheStore {
public:
    CacheStore() = default;
    explicit CacheStore(std::filesystem::path path) : path_(std::move(path)) {}

    // "caches.json" in `data_dir`; a missing, unreadable or malformed file gives an empty index.
    static CacheStore load(const std::filesystem::path& data_dir);
    // Rewrites the file (pretty-printed JSON array). A failure leaves the file stale and is only
    // logged: the index in memory stays as it is. With a saver the text is made here (under the
    // caller's lock) and written on the saver's thread, never under the state lock.
    void save() const;
    // The daemon's saver, which outlives the store; without one `save` writes at once.
    void use_saver(api::FileSaver* saver) { saver_ = saver; }

    const CacheEntry* get(std::string_view key) const;
    // The first writer of a key wins: false, and nothing written, when the key is held.
    bool insert(CacheEntry entry);
    std::optional<CacheEntry> remove(std::string_view key);
    // The latest `created_at` among keys that begin with `prefix` (the empty prefix matches all),
    // the node's own saves before entries fetched from peers; only entries `visible` takes, when
    // given.
    std::optional<CacheEntry> newest_with_prefix(std::string_view prefix,
                                                 const std::function<bool(const CacheEntry&)>& visible = {}) const;

    const std::map<std::string, CacheEntry, std::less<>>& entries() const { return entries_; }
    const std::filesystem::path& path() const { return path_; }

    // Whether an entry holds `blob` as the caches' own (not shared with another use).
    bool owns_blob(const mw_core::types::BlobId& blob) const;
    // An upload that created `blob` in the store, by `caller` (empty for the node's own token,
    // else the job id). A cache save by the same caller within an hour takes the blob as the
    // cache's own; anyone else's save of it shares the blob. Memory only, newest kKeptUploads.
    void note_upload(const mw_core::types::BlobId& blob, std::string caller, std::chrono::steady_clock::time_point now);
    bool claim_upload(const mw_core::types::BlobId& blob, std::string_view caller, std::chrono::steady_clock::time_point now);

    static constexpr size_t kKeptUploads = 1024;
    static constexpr std::chrono::hours kUploadClaimWindow{1};

private:
    api::FileSaver* saver_ = nullptr;
    struct Upload {
        std::string caller;
        std::chrono::steady_clock::time_point at;
    };
    std::filesystem::path path_;
    std::map<std::string, CacheEntry, std::less<>> entries_;
    std::map<mw_core::types::BlobId, Upload> uploads_;
};

// The signed advert of one of this node's entries: owner, key, blob, size, and the entry's time
// in whole seconds.
mw_core::protocol::CacheAnnouncement signed_advert(const CacheEntry& entry, const mw_core::Identity& identity);

// The file's text for a set of entries, in the given order.
std::string cache_index_json(const std::vector<const CacheEntry*>& entries);

}  // namespace marrowfen::caches
