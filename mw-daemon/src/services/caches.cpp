// The local CI cache index and its file.
#include "services/caches.hpp"

#include "services/file_saver.hpp"

#include <algorithm>

#include "mw_core/fs.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"

namespace marrowfen::caches {

namespace {

constexpr std::string_view kCachesTarget = "marrowfen::caches";

using mw_core::json::Json;

std::expected<CacheEntry, mw_core::json::JsonError> read_entry(const Json& v) {
    MW_TRY(r, mw_core::json::ObjectReader::of(v, "CacheEntry"));
    MW_TRY(key, r.req<std::string>("key"));
    MW_TRY(blob_id, r.req<mw_core::types::BlobId>("blob_id"));
    MW_TRY(size, r.req<uint64_t>("size"));
    MW_TRY(created_at, r.req<mw_core::time::UtcTime>("created_at"));
    MW_TRY(shared, r.or_default<bool>("shared_blob", false));
    MW_TRY(from_peer, r.or_default<bool>("from_peer", false));
    MW_TRY(repo, r.opt<std::string>("repo"));
    return CacheEntry{std::move(key), blob_id, size, created_at, shared, from_peer, std::move(repo)};
}

Json write_entry(const CacheEntry& e) {
    Json o = Json::object();
    o["key"] = e.key;
    o["blob_id"] = e.blob_id.to_string();
    o["size"] = e.size;
    o["created_at"] = mw_core::time::to_rfc3339(e.created_at);
    if (e.shared_blob) o["shared_blob"] = true;
    if (e.from_peer) o["from_peer"] = true;
    if (e.repo) o["repo"] = *e.repo;
    return o;
}

}  // namespace

mw_core::protocol::CacheAnnouncement signed_advert(const CacheEntry& entry, const mw_core::Identity& identity) {
    mw_core::protocol::CacheAnnouncement a;
    a.owner = identity.peer_id();
    a.key = entry.key;
    a.blob_id = entry.blob_id;
    a.size = entry.size;
    a.updated_at = entry.created_at.secs;
    a.sign(identity);
    return a;
}

CacheStore CacheStore::load(const std::filesystem::path& data_dir) {
    CacheStore store(data_dir / "caches.json");
    auto text = mw_core::fs::read_file(store.path_);
    if (!text) return store;
    auto doc = mw_core::json::parse_strict(*text);
    if (!doc || !doc->is_array()) return store;
    std::map<std::string, CacheEntry, std::less<>> entries;
    for (const auto& v : *doc) {
        auto e = read_entry(v);
        if (!e) return store;  // one bad object spoils the whole file
        auto key = e->key;
        entries.insert_or_assign(std::move(key), std::move(*e));
    }
    store.entries_ = std::move(entries);
    return store;
}

std::string cache_index_json(const std::vector<const CacheEntry*>& entries) {
    Json arr = Json::array();
    for (const auto* e : entries) arr.push_back(write_entry(*e));
    return arr.dump(2);
}

void CacheStore::save() const {
    std::vector<const CacheEntry*> all;
    all.reserve(entries_.size());
    for (const auto& [k, e] : entries_) all.push_back(&e);
    auto text = cache_index_json(all);
    if (saver_) {
        auto write = [path = path_, text = std::move(text)] {
            return mw_core::fs::write_atomic(path, text, {.mode = 0600, .create_parents = true});
        };
        saver_->submit(path_, std::move(write));
        return;
    }
    if (auto w = mw_core::fs::write_atomic(path_, text, {.mode = 0600, .create_parents = true}); !w)
        mw_core::log::warn(kCachesTarget, "Could not write {}: {}", path_.string(), mw_core::fs::describe(w.error()));
}

const CacheEntry* CacheStore::get(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

bool CacheStore::insert(CacheEntry entry) {
    if (entries_.contains(entry.key)) return false;
    auto key = entry.key;
    entries_.emplace(std::move(key), std::move(entry));
    save();
    return true;
}

std::optional<CacheEntry> CacheStore::remove(std::string_view key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    CacheEntry out = std::move(it->second);
    entries_.erase(it);
    save();
    return out;
}

bool CacheStore::owns_blob(const mw_core::types::BlobId& blob) const {
    for (const auto& [k, e] : entries_)
        if (e.blob_id == blob && !e.shared_blob) return true;
    return false;
}

void CacheStore::note_upload(const mw_core::types::BlobId& blob, std::string caller,
                             std::chrono::steady_clock::time_point now) {
    std::erase_if(uploads_, [&](const auto& u) { return now - u.second.at >= kUploadClaimWindow; });
    if (uploads_.size() >= kKeptUploads && !uploads_.contains(blob)) {
        auto oldest = std::min_element(uploads_.begin(), uploads_.end(),
                                       [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        uploads_.erase(oldest);
    }
    uploads_.insert_or_assign(blob, Upload{std::move(caller), now});
}

bool CacheStore::claim_upload(const mw_core::types::BlobId& blob, std::string_view caller,
                              std::chrono::steady_clock::time_point now) {
    auto it = uploads_.find(blob);
    if (it == uploads_.end()) return false;
    bool mine = it->second.caller == caller && now - it->second.at < kUploadClaimWindow;
    if (mine) uploads_.erase(it);
    return mine;
}

std::optional<CacheEntry> CacheStore::newest_with_prefix(std::string_view prefix,
                                                         const std::function<bool(const CacheEntry&)>& visible) const {
    // The node's own saves come before what it fetched from peers, whose times the peers chose.
    const CacheEntry* best = nullptr;
    for (const auto& [k, e] : entries_) {
        if (!k.starts_with(prefix) || (visible && !visible(e))) continue;
        if (!best || (best->from_peer && !e.from_peer) ||
            (best->from_peer == e.from_peer && e.created_at >= best->created_at))
            best = &e;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace marrowfen::caches
