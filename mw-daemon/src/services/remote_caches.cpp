// Adverts of the caches other peers hold: soft state, forgotten unless repeated.
#include <algorithm>

#include "services/caches.hpp"
#include "services/remote_caches.hpp"
#include "mw_core/json.hpp"

namespace marrowfen::caches {

namespace {

using mw_core::json::Json;

// Whole seconds that the RFC 3339 text form can carry: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr int64_t kEarliestSecs = -62167219200;
constexpr int64_t kLatestSecs = 253402300799;

// The advert a listing shows for a key: the latest time, the later one in the list on a tie.
const RemoteCacheEntry& newest_of(const std::vector<RemoteCacheEntry>& list) {
    const RemoteCacheEntry* best = &list.front();
    for (const auto& e : list)
        if (e.updated_at >= best->updated_at) best = &e;
    return *best;
}

}  // namespace

bool RemoteCacheDir::merge_announcement(const mw_core::protocol::CacheAnnouncement& ann,
                                        std::chrono::steady_clock::time_point now) {
    if (!ann.verify()) return false;
    if (ann.key.empty() || ann.key.size() > kMaxCacheKeyBytes) return false;
    if (ann.updated_at < kEarliestSecs || ann.updated_at > kLatestSecs) return false;
    auto it = by_key_.find(ann.key);
    if (it == by_key_.end()) {
        if (by_key_.size() >= kMaxRemoteCacheKeys) return false;
        it = by_key_.emplace(ann.key, std::vector<RemoteCacheEntry>{}).first;
    }
    const mw_core::time::UtcTime updated{ann.updated_at, 0};
    auto& list = it->second;
    for (auto& e : list) {
        if (e.owner != ann.owner) continue;
        // An older or equal time only renews the advert.
        if (updated > e.updated_at) {
            e.blob_id = ann.blob_id;
            e.size = ann.size;
            e.updated_at = updated;
        }
        e.received_at = now;
        return true;
    }
    list.push_back({ann.key, now, ann.blob_id, ann.size, ann.owner, updated});
    return true;
}

void RemoteCacheDir::prune_expired_at(std::chrono::steady_clock::time_point now) {
    for (auto it = by_key_.begin(); it != by_key_.end();) {
        std::erase_if(it->second, [&](const RemoteCacheEntry& e) {
            return e.received_at <= now && now - e.received_at >= kRemoteCacheTtl;
        });
        it = it->second.empty() ? by_key_.erase(it) : std::next(it);
    }
}

std::vector<RemoteCacheEntry> RemoteCacheDir::seeders_for(std::string_view key) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return {};
    auto out = it->second;
    std::stable_sort(out.begin(), out.end(), [](const RemoteCacheEntry& a, const RemoteCacheEntry& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.owner < b.owner;
    });
    return out;
}

std::optional<RemoteCacheEntry> RemoteCacheDir::get_exact(std::string_view key) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    const RemoteCacheEntry* best = nullptr;
    for (const auto& e : it->second)
        if (!best || e.updated_at > best->updated_at || (e.updated_at == best->updated_at && e.owner > best->owner))
            best = &e;
    return *best;
}

std::optional<RemoteCacheEntry> RemoteCacheDir::best_with_prefix(std::string_view prefix) const {
    const RemoteCacheEntry* best = nullptr;
    auto rank = [](const RemoteCacheEntry& e) { return std::tuple(e.key.size(), e.updated_at, std::string_view(e.key)); };
    for (auto it = by_key_.lower_bound(prefix); it != by_key_.end() && it->first.starts_with(prefix); ++it)
        for (const auto& e : it->second)
            if (!best || rank(e) >= rank(*best)) best = &e;
    if (!best) return std::nullopt;
    return *best;
}

std::vector<RemoteCacheSummary> RemoteCacheDir::snapshot() const {
    std::vector<RemoteCacheSummary> out;
    out.reserve(by_key_.size());
    for (const auto& [key, list] : by_key_) {
        const auto& newest = newest_of(list);
        out.push_back({key, list.size(), newest.size, newest.updated_at});
    }
    return out;
}

nlohmann::ordered_json RemoteCacheSummary::to_json_value() const {
    Json o = Json::object();
    o["key"] = key;
    o["seeders"] = seeders;
    o["size"] = size;
    o["updated_at"] = mw_core::time::to_rfc3339(updated_at);
    return o;
}

std::string snapshot_json(const std::vector<RemoteCacheSummary>& rows) {
    Json arr = Json::array();
    for (const auto& r : rows) arr.push_back(r.to_json_value());
    return mw_core::json::dump(arr);
}

}  // namespace marrowfen::caches
