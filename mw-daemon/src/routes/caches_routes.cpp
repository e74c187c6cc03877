// CI build caches: saved by jobs under a key, found by key or prefix here or at peers that
// advertise them, listed and deleted. The cached bytes travel through the blob routes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "fetch/peer_client.hpp"
#include "http/auth.hpp"
#include "node/dht_link.hpp"
#include "routes/blobs.hpp"
#include "routes/handlers.hpp"
#include "routes/repo_access.hpp"
#include "services/blob_service.hpp"
#include "services/caches.hpp"
#include "services/collections.hpp"
#include "services/network_view.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "mw_workflow/permissions.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/dht_keys.hpp"
#include "repos_internal.hpp"

namespace marrowfen::api {

namespace {

using caches::CacheEntry;
using caches::RemoteCacheEntry;
using mw_lfs::blob::BlobMeta;
using nlohmann::json;

constexpr uint64_t kMaxCacheBytes = 268435456;

bool valid_cache_key(std::string_view key) {
    if (key.empty() || key.size() > caches::kMaxCacheKeyBytes) return false;
    for (unsigned char c : key)
        if (!(std::isalnum(c) || c == '-' || c == '_') || c >= 0x80) return false;
    return true;
}

json cache_view(const CacheEntry& e, std::optional<mw_core::PeerId> peer) {
    json j;
    j["blob_id"] = e.blob_id.to_string();
    j["created_at"] = mw_core::time::to_rfc3339_offset(e.created_at);
    j["key"] = e.key;
    if (peer) j["peer"] = peer->to_string();
    j["size"] = e.size;
    j["source"] = peer ? "peer" : "local";
    return j;
}

json save_answer(const CacheEntry& e, std::string_view status) {
    json j;
    j["blob_id"] = e.blob_id.to_string();
    j["key"] = e.key;
    j["size"] = e.size;
    j["status"] = status;
    return j;
}

// A job token sees the caches its own repository's jobs saved and those of the node's user.
bool cache_visible(const std::optional<std::string>& caller, const CacheEntry& e) {
    return !e.repo || may_act_on(caller, *e.repo);
}

bool cache_visible(const Request& req, const AppState& s, const CacheEntry& e) {
    return cache_visible(job_caller_repo(req, s.api_token, s.identity.peer_id()), e);
}

// A key the node holds for a repository the caller may not see is no miss to fill from a peer:
// the fetch would answer with the hidden entry, or store a blob nothing refers to.
bool hidden_here(const AppState& s, const std::optional<std::string>& caller, std::string_view key) {
    const CacheEntry* held = s.caches->get(key);
    return held && !cache_visible(caller, *held);
}

// The first advert, then the other seeders of its key that another peer announced.
std::vector<RemoteCacheEntry> candidates(const AppState& s, const RemoteCacheEntry& first) {
    std::vector<RemoteCacheEntry> out{first};
    for (auto& e : s.network->remote_caches.seeders_for(first.key))
        if (e.owner != first.owner) out.push_back(std::move(e));
    return out;
}

}  // namespace

// Pulls the first candidate whose body matches its advert and records it as a local entry; a
// body that differs from the advert in size or hash is never stored. `caller` is the asking job's
// repository as job_caller_repo tells it: a key held for another repository answers nothing.
Task<std::optional<json>> fetch_and_store_remote_cache(const SharedState& state, std::vector<RemoteCacheEntry> list,
                                                       std::optional<std::string> caller) {
    std::vector<std::string> known;
    std::optional<mw_core::Identity> identity;
    mw_lfs::store::SharedBlobStore store;
    std::shared_ptr<boost::asio::thread_pool> work;
    {
        auto g = co_await state->read();
        known = g->peers->known_peers;
        identity = g->identity;
        store = g->blobs->blob_store;
        work = g->blobs->work;
        std::erase_if(list, [&](const RemoteCacheEntry& a) { return hidden_here(*g, caller, a.key); });
    }
    if (list.empty()) co_return std::nullopt;
    auto client = fetch::peer_client();
    if (!client) co_return std::nullopt;
    for (const auto& advert : list) {
        if (advert.owner == identity->peer_id()) continue;
        auto base = fetch::peer_http_base(known, advert.owner);
        if (!base) continue;
        const std::string path = "/api/blobs/" + advert.blob_id.to_string() + "/download";
        auto call = fetch::signed_get(*client, *base + path, path, *identity);
        if (!call) continue;
        auto body = std::make_shared<std::vector<uint8_t>>();
        call->answer_file_limit = kMaxCacheBytes;
        call->answer_sink = [body](std::span<const uint8_t> chunk) {
            if (body->size() + chunk.size() > kMaxCacheBytes) return false;
            body->insert(body->end(), chunk.begin(), chunk.end());
            return true;
        };
        auto answer = co_await client->send(std::move(*call));
        if (!answer || !answer->ok()) continue;
        if (body->size() != advert.size) continue;
        if (mw_lfs::blob::BlobMeta::from_data(*body).blob_id != advert.blob_id) continue;
        auto op = [store, body, id = advert.blob_id](const CancelFlag&) {
            const bool had = store->has(id);
            return std::pair{store->store_bytes(*body), had};
        };
        auto [stored, had] = co_await offload(*work, std::move(op));
        if (!stored) continue;

        auto g = co_await state->write();
        if (const CacheEntry* held = g->caches->get(advert.key)) {
            // Saved here for another repository while the body came.
            if (!cache_visible(caller, *held)) co_return std::nullopt;
            co_return cache_view(*held, std::nullopt);
        }
        CacheEntry e{advert.key, advert.blob_id, stored->total_size, advert.updated_at};
        e.shared_blob = had && !g->caches->owns_blob(advert.blob_id);
        e.from_peer = true;
        g->caches->insert(e);
        g->network->tracker.add_seeder(advert.blob_id, g->identity.peer_id());
        co_return cache_view(e, advert.owner);
    }
    co_return std::nullopt;
}

namespace {

struct SaveCacheBody {
    std::string key;
    std::optional<std::string> path;
    std::optional<std::string> blob_text;
};

Task<std::expected<SaveCacheBody, Response>> read_save_cache(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto obj = repos::record_object(*body, "SaveCacheRequest", {"key", "path", "blob_id"});
    if (!obj) co_return std::unexpected(std::move(obj.error()));
    auto reader = mw_core::json::ObjectReader::of(*obj, "SaveCacheRequest");
    if (!reader) co_return std::unexpected(json_body_mismatch(reader.error().message));
    auto key = reader->req<std::string>("key");
    if (!key) co_return std::unexpected(json_body_mismatch(key.error().message));
    auto path = reader->opt<std::string>("path");
    if (!path) co_return std::unexpected(json_body_mismatch(path.error().message));
    auto blob_text = reader->opt<std::string>("blob_id");
    if (!blob_text) co_return std::unexpected(json_body_mismatch(blob_text.error().message));
    // A path is never cut short at a NUL byte.
    if (*path && (*path)->find('\0') != std::string::npos) co_return std::unexpected(Response::bare(400));
    co_return SaveCacheBody{std::move(*key), std::move(*path), std::move(*blob_text)};
}

}  // namespace

Task<std::optional<Response>> check_save_cache(Request& req) {
    auto parsed = co_await read_save_cache(req);
    co_return refusal_of(std::move(parsed));
}

namespace {

// One cache save: who saves (the job of a job token, or the API's holder), the blob it names or
// the file it stores, and the entry recorded and announced.
struct CacheSave {
    const Request& req;
    const SharedState& state;
    const SaveCacheBody& in;
    std::optional<std::filesystem::path> job_folder{};
    std::string who{};  // the job id of a job token, else empty
    std::optional<std::string> repo{};  // the repository of a job token
    mw_lfs::store::SharedBlobStore store{};
    std::shared_ptr<boost::asio::thread_pool> work{};
    std::expected<BlobMeta, unsigned> meta = std::unexpected(400u);
    bool created = false;  // this save put the blob into the store

    // The caller, the key and a cache already under it; the answer when that ends the save.
    Task<std::optional<Response>> read_state() {
        auto g = co_await state->read();
        if (!check_auth(req, g->api_token, std::nullopt)) {
            auto claims = bearer_job_claims(req, g->identity.peer_id());
            if (!claims) co_return Response::bare(401);
            job_folder = job_folder_of(g->config.data_dir, claims->job);
            who = claims->job;
            repo = claims->repo.value_or(std::string());
        }
        if (!valid_cache_key(in.key)) co_return Response::bare(400);
        if (const CacheEntry* held = g->caches->get(in.key)) {
            // Another repository's cache under this key is neither shown nor replaced.
            if (!cache_visible(req, *g, *held)) co_return Response::bare(409);
            co_return json_answer(200, save_answer(*held, "hit"));
        }
        store = g->blobs->blob_store;
        work = g->blobs->work;
        co_return std::nullopt;
    }

    // A blob the store holds already, by its id.
    Task<std::optional<Response>> read_named_blob() {
        auto id = mw_core::BlobId::from_str(*in.blob_text);
        if (!id) co_return Response::bare(400);
        {
            // A cache never opens a blob its saver could not read.
            auto g = co_await state->read();
            if (!owners_open_to(req, *g, *id)) co_return Response::bare(403);
        }
        auto op = [store = store, id = *id](const CancelFlag&) -> std::expected<BlobMeta, unsigned> {
            if (!store->has(id)) return std::unexpected(400u);
            auto m = store->get_meta(id);
            if (!m || !*m) return std::unexpected(500u);
            return **m;
        };
        meta = co_await offload(*work, std::move(op));
        co_return std::nullopt;
    }

    // A file on this node, stored as a blob.
    Task<std::optional<Response>> store_file() {
        const std::filesystem::path file = *in.path;
        std::optional<std::pair<std::filesystem::path, std::filesystem::path>> inside;
        if (job_folder) {
            // A job caches only what lies in its own folder, never the node's keys or files.
            inside = relative_inside(file, *job_folder);
            if (!inside) co_return Response::bare(403);
        }
        auto op = [store = store, file, inside](const CancelFlag&) -> std::expected<std::pair<BlobMeta, bool>, unsigned> {
            int fd = -1;
            if (inside) {
                fd = open_job_file(inside->first, inside->second);
                if (fd < 0) return std::unexpected(403u);
            } else {
                fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) return std::unexpected(400u);
            }
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                return std::unexpected(400u);
            }
            if (static_cast<uint64_t>(st.st_size) > kMaxCacheBytes) {
                ::close(fd);
                return std::unexpected(413u);
            }
            // Hashed once before storing, to tell a blob made now from one the store held.
            auto first = BlobMeta::from_file("/proc/self/fd/" + std::to_string(fd));
            const bool had = first && store->has(first->blob_id);
            auto stored = store->store_fd(fd, file.string());  // takes the descriptor
            if (!stored) return std::unexpected(500u);
            const bool made = first && first->blob_id == stored->blob_id && !had;
            return std::pair{std::move(*stored), made};
        };
        auto stored = co_await offload(*work, std::move(op));
        if (!stored) co_return Response::bare(stored.error());
        meta = std::move(stored->first);
        created = stored->second;
        co_return std::nullopt;
    }

    // The entry, recorded unless a cache took the key meanwhile, and announced unless private.
    Task<Response> record_and_announce() {
        CacheEntry entry{in.key, meta->blob_id, meta->total_size, mw_core::time::UtcTime::now()};
        entry.repo = repo;
        bool announced = false;
        std::string advert;
        std::shared_ptr<DhtLink> dht;
        {
            auto g = co_await state->write();
            if (const CacheEntry* held = g->caches->get(in.key)) {
                if (!cache_visible(req, *g, *held)) co_return Response::bare(409);
                co_return json_answer(200, save_answer(*held, "hit"));
            }
            // A blob that was in the store before is the caches' only when this caller just uploaded
            // it or another cache already owns it; any other blob outlives the cache.
            entry.shared_blob = !(created || g->caches->claim_upload(entry.blob_id, who, std::chrono::steady_clock::now()) ||
                                  g->caches->owns_blob(entry.blob_id));
            g->caches->insert(entry);
            // The cache of a private repository stays off the network.
            announced = !(repo && repo_is_private(*g, *repo));
            if (announced) {
                advert = caches::signed_advert(entry, g->identity).to_json();
                dht = g->dht;
            }
        }
        if (announced) co_await publish_blob(state, *meta);
        // The advert goes under the key's own address, so that a node that never exchanged peers
        // with this one still finds the cache; a failed send leaves the peer exchange to spread it.
        if (dht)
            (void)co_await dht->announce_collection(mw_core::keys::cache_dht_address(in.key),
                                                    std::vector<uint8_t>(advert.begin(), advert.end()));
        co_return json_answer(200, save_answer(entry, "stored"));
    }
};

}  // namespace

Task<Response> save_cache(Request& req, const SharedState& state) {
    auto in = co_await read_save_cache(req);
    if (!in) co_return std::move(in.error());

    CacheSave save{.req = req, .state = state, .in = *in};
    if (auto answered = co_await save.read_state()) co_return std::move(*answered);
    // The blob is read or stored with no lock held; the key is checked again before recording.
    if (in->blob_text.has_value() && !in->blob_text->empty()) {
        if (auto refused = co_await save.read_named_blob()) co_return std::move(*refused);
    } else if (in->path.has_value() && !in->path->empty()) {
        if (auto refused = co_await save.store_file()) co_return std::move(*refused);
    }
    if (!save.meta) co_return Response::bare(save.meta.error());
    co_return co_await save.record_and_announce();
}

Task<std::optional<Response>> check_find_cache(Request& req) {
    co_return refusal_of(query_map(req, {"prefix"}));
}

Task<Response> find_cache(Request& req, const SharedState& state) {
    auto query = query_map(req, {"prefix"});
    if (!query) co_return std::move(query.error());
    std::optional<CacheEntry> local;
    std::optional<RemoteCacheEntry> remote;
    std::optional<std::string> caller;
    {
        auto g = co_await state->read();
        auto it = query->find("prefix");
        if (it == query->end() || it->second.empty()) co_return Response::bare(400);
        caller = job_caller_repo(req, g->api_token, g->identity.peer_id());
        local = g->caches->newest_with_prefix(it->second, [&](const CacheEntry& e) { return cache_visible(caller, e); });
        if (!local) remote = g->network->remote_caches.best_with_prefix(it->second);
        // Another repository's entry under the advertised key stays hidden: no entry, as for a miss.
        if (remote && hidden_here(*g, caller, remote->key)) remote.reset();
    }
    // What the node holds always wins: a peer's advert, however long its key or new its time,
    // only fills a miss, so no peer can put its archive in the place of the node's own.
    if (local) co_return json_answer(200, cache_view(*local, std::nullopt));
    if (!remote) co_return Response::bare(404);
    std::vector<RemoteCacheEntry> list;
    {
        auto g = co_await state->read();
        list = candidates(*g, *remote);
    }
    auto view = co_await fetch_and_store_remote_cache(state, std::move(list), std::move(caller));
    if (!view) co_return Response::bare(404);
    co_return json_answer(200, *view);
}

Task<Response> get_cache(Request& req, const SharedState& state) {
    const std::string key = req.param("key");
    std::vector<RemoteCacheEntry> list;
    std::shared_ptr<DhtLink> dht;
    std::optional<std::string> caller;
    {
        auto g = co_await state->read();
        caller = job_caller_repo(req, g->api_token, g->identity.peer_id());
        if (const CacheEntry* held = g->caches->get(key)) {
            if (!cache_visible(caller, *held)) co_return Response::bare(404);
            co_return json_answer(200, cache_view(*held, std::nullopt));
        }
        if (auto advert = g->network->remote_caches.get_exact(key)) list = candidates(*g, *advert);
        dht = g->dht;
    }
    if (list.empty()) {
        // Adverts the network holds arrive through the DHT events, for a later read of the key.
        // Sent with no lock held: a full command queue must not stall the state.
        if (dht) (void)co_await dht->lookup_collection(mw_core::keys::cache_dht_address(key));
        co_return Response::bare(404);
    }
    auto view = co_await fetch_and_store_remote_cache(state, std::move(list), std::move(caller));
    if (!view) co_return Response::bare(404);
    co_return json_answer(200, *view);
}

Task<Response> list_caches(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    json local = json::array();
    const auto caller = job_caller_repo(req, g->api_token, g->identity.peer_id());
    for (const auto& [key, e] : g->caches->entries()) {
        if (!cache_visible(caller, e)) continue;
        json row;
        row["created_at"] = mw_core::time::to_rfc3339_offset(e.created_at);
        row["key"] = e.key;
        row["size"] = e.size;
        local.push_back(std::move(row));
    }
    json remote = json::array();
    for (const auto& r : g->network->remote_caches.snapshot()) remote.push_back(json::parse(r.to_json_value().dump()));
    json j;
    j["local"] = std::move(local);
    j["remote"] = std::move(remote);
    co_return json_answer(200, j);
}

Task<Response> delete_cache(Request& req, const SharedState& state) {
    const std::string key = req.param("key");
    std::optional<CacheEntry> removed;
    bool keep_blob = false;
    mw_lfs::store::SharedBlobStore store;
    std::shared_ptr<boost::asio::thread_pool> work;
    {
        auto g = co_await state->write();
        if (const CacheEntry* held = g->caches->get(key); held && !cache_visible(req, *g, *held))
            co_return Response::bare(404);
        removed = g->caches->remove(key);
        if (!removed) co_return Response::bare(404);
        // The blob stays while anything else may use it: another cache, a blob that was in the
        // store before the caches took it, a download under way, or a collection's file.
        for (const auto& [k, e] : g->caches->entries())
            if (e.blob_id == removed->blob_id) keep_blob = true;
        if (removed->shared_blob || g->blobs->wanted_blobs.contains(removed->blob_id)) keep_blob = true;
        for (const auto* m : g->collections->collections.list())
            for (const auto& f : m->files)
                if (f.blob_id == removed->blob_id) keep_blob = true;
        store = g->blobs->blob_store;
        work = g->blobs->work;
    }
    if (!keep_blob) {
        auto op = [store, id = removed->blob_id](const CancelFlag&) { return store->remove(id).has_value(); };
        (void)co_await offload(*work, std::move(op));
    }
    json j;
    j["bytes_freed"] = keep_blob ? 0 : removed->size;
    j["key"] = key;
    j["removed"] = true;
    co_return json_answer(200, j);
}

}  // namespace marrowfen::api
