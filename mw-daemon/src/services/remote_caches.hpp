#pragma once
// CI build caches that other peers hold: their adverts, kept for a few minutes after each was
// received. The node's own index is in caches.hpp.
#include <chrono>
#include <cstdint>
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

// One peer's advert of one key.
struct RemoteCacheEntry {
    std::string key;
    std::chrono::steady_clock::time_point received_at;
    mw_core::types::BlobId blob_id;
    uint64_t size = 0;
    mw_core::PeerId owner;
    mw_core::time::UtcTime updated_at;  // whole seconds

    bool operator==(const RemoteCacheEntry&) const = default;
};

// A listing row: how many peers advertise a key, and the size and time of its newest advert.
struct RemoteCacheSummary {
    std::string key;
    uint64_t seeders = 0;
    uint64_t size = 0;
    mw_core::time::UtcTime updated_at;

    bool operator==(const RemoteCacheSummary&) const = default;
    // {"key", "seeders", "size", "updated_at" (RFC 3339)}
    nlohmann::ordered_json to_json_value() const;
};

// A snapshot as a JSON array text, in snapshot order.
std::string snapshot_json(const std::vector<RemoteCacheSummary>& rows);

inline constexpr size_t kMaxRemoteCacheKeys = 4096;
inline constexpr size_t kMaxCacheKeyBytes = 128;
inline constexpr std::chrono::seconds kRemoteCacheTtl{300};

// Adverts of other peers by key: per key at most one advert per owner, in the order owners first
// advertised it, never an empty list.
class RemoteCacheDir {
public:
    // Takes one advert in after checking its signature, key length, time and the key limit;
    // true when it was stored or renewed.
    bool merge_announcement(const mw_core::protocol::CacheAnnouncement& ann, std::chrono::steady_clock::time_point now);
    // Forgets adverts received `kRemoteCacheTtl` or more before `now`, and keys left without any.
    void prune_expired_at(std::chrono::steady_clock::time_point now);

    // Newest `updated_at` first; equal times by ascending owner.
    std::vector<RemoteCacheEntry> seeders_for(std::string_view key) const;
    // The newest advert of the key; equal times: the greatest owner.
    std::optional<RemoteCacheEntry> get_exact(std::string_view key) const;
    // Over keys beginning with `prefix`: the longest key, then the newest, then the greater key.
    std::optional<RemoteCacheEntry> best_with_prefix(std::string_view prefix) const;
    // One row per key, by key in byte order.
    std::vector<RemoteCacheSummary> snapshot() const;

    size_t key_count() const { return by_key_.size(); }

private:
    std::map<std::string, std::vector<RemoteCacheEntry>, std::less<>> by_key_;
};

}  // namespace marrowfen::caches
