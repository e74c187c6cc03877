#pragma once
// CI build caches: the node's own index of saved caches ("caches.json" in the data folder).
// The adverts of caches that other peers hold are in remote_caches.hpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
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

namespace marrowfen::caches {

// One saved cache: the blob holding the archived folder, under its key.
struct CacheEntry {
    std::string key;  // compared byte for byte
    mw_core::types::BlobId blob_id;
    uint64_t size = 0;
    mw_core::time::UtcTime created_at;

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
    // logged: the index in memory stays as it is.
    void save() const;

    const CacheEntry* get(std::string_view key) const;
    // The first writer of a key wins: false, and nothing written, when the key is held.
    bool insert(CacheEntry entry);
    std::optional<CacheEntry> remove(std::string_view key);
    // The latest `created_at` among keys that begin with `prefix` (the empty prefix matches all).
    std::optional<CacheEntry> newest_with_prefix(std::string_view prefix) const;

    const std::map<std::string, CacheEntry, std::less<>>& entries() const { return entries_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::map<std::string, CacheEntry, std::less<>> entries_;
};

// The signed advert of one of this node's entries: owner, key, blob, size, and the entry's time
// in whole seconds.
mw_core::protocol::CacheAnnouncement signed_advert(const CacheEntry& entry, const mw_core::Identity& identity);

// The file's text for a set of entries, in the given order.
std::string cache_index_json(const std::vector<const CacheEntry*>& entries);

}  // namespace marrowfen::caches
