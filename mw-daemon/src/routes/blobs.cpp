// Blob routes: list, describe, add and remove stored blobs; serve their content, metadata and
// pieces; queue a blob for download from peers; and show the downloads in progress.
#include "routes/blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "http/auth.hpp"
#include "http/model_caller.hpp"
#include "node/dht_link.hpp"
#include "routes/handlers.hpp"
#include "routes/models.hpp"
#include "routes/repo_access.hpp"
#include "market/compute_jobs.hpp"
#include "services/blob_service.hpp"
#include "services/caches.hpp"
#include "services/network_view.hpp"
#include "services/loop_wake.hpp"
#include "services/state.hpp"
#include "mw_runner/capped_read.hpp"
#include "mw_workflow/permissions.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/log.hpp"
#include "mw_core/peer_call.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_lfs/pointer.hpp"
#include "repos_internal.hpp"

namespace marrowfen::api {

namespace {

using mw_core::BlobId;
using mw_lfs::blob::BlobMeta;
using nlohmann::json;
namespace perm = mw_compute::permissions;

constexpr uint64_t kRawUploadLimit = 268435456;  // 256 MiB
constexpr size_t kStreamChunk = 256 * 1024;
// Storing a file of the host hashes and copies all of it on the pool: the request may take what
// that takes on a slow disk, past the server's minute. Cut short, the file would still be stored
// but neither seeded nor announced, and the caller told it failed.
constexpr auto kStoreTimeBase = std::chrono::seconds(60);
constexpr uint64_t kSlowestStoreRate = 16ull * 1024 * 1024;  // bytes a second

std::optional<BlobId> parse_id(const std::string& text) {
    auto id = BlobId::from_str(text);
    if (!id) return std::nullopt;
    return *id;
}

json blob_summary(const AppState& s, const BlobId& id, const std::optional<BlobMeta>& meta) {
    json j;
    j["blob_id"] = id.to_string();
    j["leechers"] = s.network->tracker.leecher_count(id);
    j["seeders"] = s.network->tracker.seeder_count(id);
    j["piece_count"] = meta ? json(meta->piece_hashes.size()) : json(nullptr);
    j["piece_size"] = meta ? json(meta->piece_size) : json(nullptr);
    j["size"] = meta ? json(meta->total_size) : json(nullptr);
    return j;
}

json upload_reply(const BlobMeta& m) {
    return json{{"blob_id", m.blob_id.to_string()},
                {"piece_count", m.piece_hashes.size()},
                {"piece_size", m.piece_size},
                {"size", m.total_size}};
}

struct UploadCaller {
    std::optional<std::filesystem::path> job_folder;  // set for a job token: all it may upload from
    mw_lfs::store::SharedBlobStore store;
    std::shared_ptr<boost::asio::thread_pool> work;
    std::string who;  // the job id of a job token, else empty
};

// Who uploads, for a caller the router let in: the local user, or a job token, whose folder is all
// it may upload from (401 when the token has expired since).
Task<std::expected<UploadCaller, unsigned>> upload_caller(const Request& req, const SharedState& state) {
    auto g = co_await state->read();
    const auto self = g->identity.peer_id();
    UploadCaller caller{std::nullopt, g->blobs->blob_store, g->blobs->work, {}};
    if (!check_auth(req, g->api_token, std::nullopt)) {
        auto claims = bearer_job_claims(req, self);
        if (!claims) co_return std::unexpected(401u);
        caller.job_folder = job_folder_of(g->config.data_dir, claims->job);
        caller.who = claims->job;
    }
    co_return caller;
}

// Runs a store operation on the blob pool, away from the request threads and the state's lock.
// Not a coroutine: the operation moves into the pool's job at once.
template <class F>
Task<std::expected<BlobMeta, std::string>> on_pool(const UploadCaller& caller, F fn) {
    return offload(*caller.work, [fn = std::move(fn)](const CancelFlag&) { return fn(); });
}

}  // namespace

Task<void> publish_blob(const SharedState& state, const BlobMeta& meta) {
    std::shared_ptr<DhtLink> dht;
    std::vector<uint8_t> value;
    {
        auto g = co_await state->write();
        g->network->tracker.add_seeder(meta.blob_id, g->identity.peer_id());
        value = signed_blob_announcement(g->identity, meta.blob_id, meta.total_size,
                                         static_cast<uint32_t>(meta.piece_hashes.size()), std::nullopt);
        dht = g->dht;
    }
    if (dht) (void)co_await dht->announce_blob(mw_lfs::blob::blob_dht_address(meta.blob_id), std::move(value));
}

namespace {

struct UploadBlobBody {
    std::string path;
};

Task<std::expected<UploadBlobBody, Response>> read_upload_blob(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto obj = repos::record_object(*body, "UploadBlobRequest", {"path"});
    if (!obj) co_return std::unexpected(std::move(obj.error()));
    if (!obj->contains("path")) co_return std::unexpected(json_body_mismatch("missing field `path`"));
    if (!(*obj)["path"].is_string())
        co_return std::unexpected(json_body_mismatch(mw_core::json::invalid_type((*obj)["path"], "a string").message));
    const std::string path_text = (*obj)["path"].get<std::string>();
    // A path is never cut short at a NUL byte.
    if (path_text.find('\0') != std::string::npos) co_return std::unexpected(Response::bare(400));
    co_return UploadBlobBody{path_text};
}

}  // namespace

Task<std::optional<Response>> check_upload_blob(Request& req) {
    auto parsed = co_await read_upload_blob(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> upload_blob(Request& req, const SharedState& state) {
    auto in = co_await read_upload_blob(req);
    if (!in) co_return std::move(in.error());
    std::filesystem::path path = in->path;

    auto caller = co_await upload_caller(req, state);
    if (!caller) co_return Response::bare(caller.error());
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> inside;
    if (caller->job_folder) {
        inside = relative_inside(path, *caller->job_folder);
        if (!inside) co_return Response::bare(403);
    }
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) co_return Response::bare(400);
    if (std::filesystem::is_regular_file(st))
        if (auto size = std::filesystem::file_size(path, ec); !ec)
            req.allow_at_least(kStoreTimeBase + std::chrono::seconds(size / kSlowestStoreRate));
    std::expected<BlobMeta, std::string> stored;
    if (inside) {
        // A job may make a blob only of what lies in its own folder, never of the node's keys,
        // tokens or configuration: the file is opened without ever leaving the folder, so a link
        // swapped in after any check cannot lead out of it.
        const int fd = open_job_file(inside->first, inside->second);
        if (fd < 0) co_return Response::bare(403);
        auto store = caller->store;
        auto name = path.string();
        // Named first: GCC 12 destroys a lambda built inside an awaited expression twice.
        auto op = [store, fd, name] { return store->store_fd(fd, name); };
        stored = co_await on_pool(*caller, std::move(op));
    } else {
        auto store = caller->store;
        auto op = [store, path] { return store->store_file(path); };
        stored = co_await on_pool(*caller, std::move(op));
    }
    if (!stored) {
        mw_core::log::warn(repos::kTarget, "Storing {} as a blob failed: {}", mw_core::sanitize_log(path.string()),
                           mw_core::sanitize_log(stored.error()));
        co_return Response::bare(500);
    }
    co_await publish_blob(state, *stored);
    co_return json_answer(200, upload_reply(*stored));
}

Task<Response> upload_blob_bytes(Request& req, const SharedState& state) {
    auto caller = co_await upload_caller(req, state);
    if (!caller) co_return Response::bare(caller.error());
    auto store = caller->store;
    // Streamed to a file beside the store, so that a large upload never sits in memory.
    std::error_code ec;
    std::filesystem::create_directories(store->root(), ec);
    if (ec) co_return Response::bare(500);
    auto tmp = store->root() / ("upload.tmp-" + mw_core::crypto::random_alphanumeric(12));
    auto saved = co_await req.save_body(tmp.string(), kRawUploadLimit);
    if (!saved || *saved == 0) {
        std::filesystem::remove(tmp, ec);
        if (!saved) co_return Response::bare(saved.error().status);
        co_return Response::bare(400);
    }
    struct stat staged {};
    const bool have_staged = ::stat(tmp.c_str(), &staged) == 0;
    auto op = [store, tmp] { return store->adopt_file(tmp); };
    auto stored = co_await on_pool(*caller, std::move(op));
    if (!stored) co_return Response::bare(500);
    // This upload made the blob when its own file became the blob's file; a cache save by the
    // same caller may then take the blob as the cache's own.
    struct stat kept {};
    if (have_staged && ::stat(store->blob_path(stored->blob_id).c_str(), &kept) == 0 && kept.st_dev == staged.st_dev &&
        kept.st_ino == staged.st_ino) {
        auto g = co_await state->write();
        g->caches->note_upload(stored->blob_id, caller->who, std::chrono::steady_clock::now());
    }
    co_await publish_blob(state, *stored);
    co_return json_answer(200, upload_reply(*stored));
}

namespace {

// The repositories whose jobs left the blob as an artifact or saved it as a cache.
std::set<std::string> owning_repos(const AppState& s, const BlobId& id) {
    std::set<std::string> out;
    // Walked in place: every piece a peer asks for comes through here.
    s.compute_jobs->for_each([&](const auto& job) {
        if (const auto* r = s.job_results->for_job(job.id))
            for (const auto& a : r->artifact_blobs)
                if (a.blob_id == id) out.insert(job.repo_name);
    });
    for (const auto& [_, e] : s.caches->entries())
        if (e.repo && e.blob_id == id) out.insert(*e.repo);
    return out;
}

// The rule of the serving routes: whoever the blob is open to, else a job token that may read
// contents; a blob of a repository's jobs only to whoever may see that repository, and to a job
// token only of that repository. Gives the status to refuse with.
std::optional<unsigned> serving_refusal(const Request& req, const AppState& s, const BlobId& id) {
    const auto owners = owning_repos(s, id);
    if (auto bound = job_caller_repo(req, s.api_token, s.identity.peer_id())) {
        if (!owners.empty() && !owners.contains(*bound)) return 403u;
        auto p = bearer_job_permissions(req, s.identity.peer_id());
        if (p && perm::allows(*p, perm::PermissionScope::Contents, perm::PermissionLevel::Read)) return std::nullopt;
    }
    if (!owners.empty()) {
        // The caller is worked out once for all the owners, not once each.
        const auto who = repo_viewer(req, s);
        for (const auto& repo : owners)
            if (!repo_open_to(who, s, repo)) return 403u;
    }
    auto caller = authenticate_model_caller(req, s.api_token, method_name(req.method), req.path, {},
                                            mw_core::identity::unix_now_secs());
    if (blob_open_to(s, id, caller)) return std::nullopt;
    return 403u;
}

// `len` bytes of the open file from `offset` (to its end when `len` is none), read as the body is
// sent, so that a large answer never sits in memory.
Response stream_file(int fd, uint64_t offset, std::optional<uint64_t> len) {
    auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    auto pos = std::make_shared<uint64_t>(offset);
    const std::optional<uint64_t> end = len ? std::optional<uint64_t>(offset + *len) : std::nullopt;
    Response res;
    res.stream = [file, pos, end]() -> Task<std::optional<std::string>> {
        size_t want = kStreamChunk;
        if (end) want = static_cast<size_t>(std::min<uint64_t>(want, *end - std::min(*end, *pos)));
        if (want == 0) co_return std::nullopt;
        // Read straight into the new chunk: filling it with zeros first cost as much as the read.
        std::string chunk;
        ssize_t n = 0;
        chunk.resize_and_overwrite(want, [&](char* p, size_t size) {
            do n = ::pread(*file, p, size, static_cast<off_t>(*pos));
            while (n < 0 && errno == EINTR);
            return n > 0 ? static_cast<size_t>(n) : 0;
        });
        if (n <= 0) co_return std::nullopt;
        *pos += static_cast<uint64_t>(n);
        co_return chunk;
    };
    return res;
}

}  // namespace

namespace {

// The caller resolved once, for a route that checks many blobs.
bool owners_open_to(const RepoViewer& who, const AppState& s, const BlobId& id) {
    const auto owners = owning_repos(s, id);
    if (who.job_repo) return owners.empty() || owners.contains(*who.job_repo);
    for (const auto& repo : owners)
        if (!repo_open_to(who, s, repo)) return false;
    return true;
}

}  // namespace

bool owners_open_to(const Request& req, const AppState& s, const BlobId& id) {
    return owners_open_to(repo_viewer(req, s), s, id);
}

std::filesystem::path job_folder_of(const std::filesystem::path& data_dir, std::string_view job_id) {
    return data_dir / "jobs" / std::string(job_id);
}

int open_job_file(const std::filesystem::path& folder, const std::filesystem::path& rel) {
    const int fd = mw_compute::runner::open_regular_beneath(folder, rel);
    if (fd < 0) return -1;
    struct stat file {};
    struct stat root {};
    if (::fstat(fd, &file) == 0 && ::stat(folder.c_str(), &root) == 0 && file.st_nlink <= 1 && file.st_dev == root.st_dev)
        return fd;
    ::close(fd);
    return -1;
}

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> relative_inside(
    const std::filesystem::path& path, const std::filesystem::path& folder) {
    if (!path.is_absolute()) return std::nullopt;
    auto lexical = path.lexically_normal();
    std::error_code ec;
    // The folder as given and as the file system resolves it: a job may name its files either way.
    std::vector<std::filesystem::path> roots{folder.lexically_normal()};
    if (auto real = std::filesystem::canonical(folder, ec); !ec) roots.push_back(real);
    for (const auto& root : roots) {
        auto rel = lexical.lexically_relative(root);
        if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
        return std::pair{root, rel};
    }
    return std::nullopt;
}

Task<Response> list_blobs(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    const auto& store = *g->blobs->blob_store;
    auto ids = store.list();
    if (!ids) co_return Response::bare(500);
    json out = json::array();
    const auto who = repo_viewer(req, *g);
    for (const auto& id : *ids) {
        if (!owners_open_to(who, *g, id)) continue;
        auto meta = store.get_meta(id);
        out.push_back(blob_summary(*g, id, meta ? *meta : std::nullopt));
    }
    co_return json_answer(200, out);
}

Task<Response> get_blob_info(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    auto id = parse_id(req.param("id"));
    if (!id) co_return Response::bare(400);
    const auto& store = *g->blobs->blob_store;
    if (!store.has(*id) || !owners_open_to(req, *g, *id)) co_return Response::bare(404);
    auto meta = store.get_meta(*id);
    if (!meta) co_return Response::bare(500);
    auto j = blob_summary(*g, *id, *meta);
    j["pointer"] = mw_lfs::pointer::PointerFile{*id, *meta ? (*meta)->total_size : 0}.encode();
    co_return json_answer(200, j);
}

Task<Response> remove_blob(Request& req, const SharedState& state) {
    mw_lfs::store::SharedBlobStore store;
    {
        auto g = co_await state->read();
        store = g->blobs->blob_store;
    }
    auto id = parse_id(req.param("id"));
    if (!id) co_return Response::bare(400);
    // Unlinking a large file takes a while: done before the write lock is taken.
    if (!store->remove(*id)) co_return Response::bare(500);
    auto g = co_await state->write();
    g->network->tracker.remove_seeder(*id, g->identity.peer_id());
    co_return Response::bare(200);
}

Task<Response> download_blob(Request& req, const SharedState& state) {
    int fd = -1;
    {
        auto g = co_await state->read();
        auto id = parse_id(req.param("id"));
        if (!id) co_return Response::bare(400);
        if (auto r = serving_refusal(req, *g, *id)) co_return Response::bare(*r);
        fd = ::open(g->blobs->blob_store->blob_path(*id).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) co_return Response::bare(errno == ENOENT ? 404 : 500);
    }
    co_return stream_file(fd, 0, std::nullopt);
}

Task<Response> get_blob_meta(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    auto id = parse_id(req.param("id"));
    if (!id) co_return Response::bare(400);
    if (auto r = serving_refusal(req, *g, *id)) co_return Response::bare(*r);
    auto meta = g->blobs->blob_store->get_meta(*id);
    if (!meta) co_return Response::bare(500);
    if (!*meta) co_return Response::bare(404);
    co_return Response::json_text(200, (*meta)->to_json());
}

Task<Response> serve_piece(Request& req, const SharedState& state) {
    const auto& text = req.param("index");
    uint64_t index = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (err != std::errc() || end != text.data() + text.size() || text.empty())
        co_return Response::text(400, "Invalid URL: Cannot parse `" + text + "` to a `u64`");
    auto g = co_await state->read();
    auto id = parse_id(req.param("id"));
    if (!id) co_return Response::bare(400);
    if (auto r = serving_refusal(req, *g, *id)) co_return Response::bare(*r);
    const auto& store = *g->blobs->blob_store;
    if (store.has(*id)) {
        // A stored blob's piece is sent from its file as it is read: a downloader asks for many
        // pieces at once, and they need not all sit in memory.
        auto meta = store.get_meta(*id);
        if (!meta) co_return Response::bare(500);
        if (!*meta) co_return Response::bare(404);
        if (index >= (*meta)->piece_hashes.size()) co_return Response::bare(500);
        int fd = ::open(store.blob_path(*id).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) co_return Response::bare(errno == ENOENT ? 404 : 500);
        g.release();
        auto res = stream_file(fd, (*meta)->piece_offset(index), (*meta)->piece_len(index));
        res.header("content-type", "application/octet-stream");
        co_return res;
    }
    auto piece = g->blobs->transfers.serve_piece(*id, index);
    if (!piece) co_return Response::bare(500);
    if (!*piece) co_return Response::bare(404);
    Response res;
    res.body.assign((*piece)->begin(), (*piece)->end());
    res.header("content-type", "application/octet-stream");
    co_return res;
}

constexpr std::string_view kNoSourceYet =
    "no source known yet: no node that has this blob has been found; it is looked up in the DHT";

Task<Response> fetch_blob(Request& req, const SharedState& state) {
    std::shared_ptr<DhtLink> dht;
    BlobId id;
    size_t sources = 0;
    {
        auto g = co_await state->write();
        auto parsed = parse_id(req.param("id"));
        if (!parsed) co_return Response::bare(400);
        id = *parsed;
        if (g->blobs->blob_store->has(id))
            co_return json_answer(200, json{{"blob_id", id.to_string()}, {"status", "have"}});
        g->blobs->wanted_blobs.insert(id);
        g->wake->wake_for(WorkNews::FetchWanted);
        dht = g->dht;
        auto seeders = g->network->tracker.seeders_for(id);
        for (const auto& p : g->network->tracker.leechers_for(id))
            if (std::find(seeders.begin(), seeders.end(), p) == seeders.end()) seeders.push_back(p);
        std::erase(seeders, g->identity.peer_id());
        sources = seeders.size();
        if (sources == 0 && !g->blobs->transfers.status(id))
            g->blobs->waiting_reason.try_emplace(id, kNoSourceYet);
    }
    // The lookup is queued once the lock is released: a full node queue must never hold it.
    if (dht) (void)co_await dht->lookup_blob(mw_lfs::blob::blob_dht_address(id));
    json answer{{"blob_id", id.to_string()}, {"sources", sources}, {"status", "fetching"}};
    if (sources == 0) answer["note"] = kNoSourceYet;
    co_return json_answer(200, answer);
}

namespace {
json transfer_json(const mw_lfs::transfer::TransferStatus& t) {
    json peers = json::array();
    for (const auto& p : t.active_peers) peers.push_back(p.to_string());
    return json{{"active_peers", std::move(peers)}, {"blob_id", t.blob_id.to_string()},
                {"piece_count", t.piece_count},     {"pieces_done", t.pieces_done},
                {"progress", t.progress},           {"state", t.state.to_string()},
                {"total_size", t.total_size}};
}
// A wanted blob whose download has not started: no source known yet, or none answering.
json waiting_json(const BlobId& id, const std::string& reason) {
    return json{{"active_peers", json::array()}, {"blob_id", id.to_string()}, {"piece_count", 0},
                {"pieces_done", 0}, {"progress", 0.0}, {"reason", reason}, {"state", "Waiting"}, {"total_size", 0}};
}

std::string waiting_reason_of(const AppState& s, const BlobId& id) {
    auto it = s.blobs->waiting_reason.find(id);
    return it != s.blobs->waiting_reason.end() ? it->second : std::string("looking for a source");
}
}  // namespace

Task<Response> list_transfers(Request&, const SharedState& state) {
    auto g = co_await state->read();
    json out = json::array();
    for (const auto& t : g->blobs->transfers.active_transfers()) out.push_back(transfer_json(t));
    for (const auto& id : g->blobs->wanted_blobs)
        if (!g->blobs->transfers.status(id)) out.push_back(waiting_json(id, waiting_reason_of(*g, id)));
    co_return json_answer(200, out);
}

Task<Response> get_transfer_status(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    auto id = parse_id(req.param("blob_id"));
    if (!id) co_return Response::bare(400);
    auto t = g->blobs->transfers.status(*id);
    if (!t && g->blobs->wanted_blobs.contains(*id)) co_return json_answer(200, waiting_json(*id, waiting_reason_of(*g, *id)));
    if (!t) co_return Response::bare(404);
    co_return json_answer(200, transfer_json(*t));
}

}  // namespace marrowfen::api
