// Blob routes: list, describe, add and remove stored blobs; serve their content, metadata and
// pieces; queue a blob for download from peers; and show the downloads in progress.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>

#include "../api/extract.hpp"
#include "../api/repos_internal.hpp"
#include "marrowfen/api/auth.hpp"
#include "marrowfen/api/blob_routes.hpp"
#include "marrowfen/api/model_caller.hpp"
#include "marrowfen/api/state.hpp"
#include "mw_compute/permissions.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/log.hpp"
#include "mw_core/peer_call.hpp"
#include "mw_core/protocol.hpp"
#include "mw_lfs/pointer.hpp"

namespace marrowfen::api {

namespace {

using mw_core::BlobId;
using mw_lfs::blob::BlobMeta;
using nlohmann::json;

constexpr uint64_t kRawUploadLimit = 268435456;  // 256 MiB

std::optional<BlobId> parse_id(const std::string& text) {
    auto id = BlobId::from_str(text);
    if (!id) return std::nullopt;
    return *id;
}

json blob_summary(const AppState& s, const BlobId& id, const std::optional<BlobMeta>& meta) {
    json j;
    j["blob_id"] = id.to_string();
    j["leechers"] = s.tracker.leecher_count(id);
    j["seeders"] = s.tracker.seeder_count(id);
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

Task<Response> list_blobs(Request&, const SharedState& state) {
    auto g = co_await state->read();
    auto ids = g->blobs.blob_store->list();
    if (!ids) co_return Response::bare(500);
    json out = json::array();
    for (const auto& id : *ids) {
        auto meta = g->blobs.blob_store->get_meta(id);
        out.push_back(blob_summary(*g, id, meta ? *meta : std::nullopt));
    }
    co_return json_answer(200, out);
}

Task<Response> get_blob_info(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    auto id = parse_id(req.param("id"));
    if (!id) co_return Response::bare(400);
    const auto& store = *g->blobs.blob_store;
    if (!store.has(*id)) co_return Response::bare(404);
    auto meta = store.get_meta(*id);
    if (!meta) co_return Response::bare(500);
    auto j = blob_summary(*g, *id, *meta);
    j["pointer"] = mw_lfs::pointer::PointerFile{*id, *meta ? (*meta)->total_size : 0}.encode();
    co_return json_answer(200, j);
}

// After a store: this node seeds the blob, and the network hears of it once the lock is gone.
Task<void> publish_blob(const SharedState& state, const BlobMeta& meta) {
    std::shared_ptr<DhtLink> dht;
    std::vector<uint8_t> value;
    {
        auto g = co_await state->write();
        auto self = g->identity.peer_id();
        g->tracker.add_seeder(meta.blob_id, self);
        value = signed_blob_announcement(g->identity, meta.blob_id, meta.total_size,
                                         static_cast<uint32_t>(meta.piece_hashes.size()), std::nullopt);
        dht = g->dht;
    }
    if (dht) (void)co_await dht->announce_blob(mw_lfs::blob::blob_dht_address(meta.blob_id), std::move(value));
}

struct UploadCaller {
    bool local = false;
    std::optional<std::filesystem::path> job_folder;  // what a job token may upload from
};

// The check of the upload routes: local credentials, or a job token allowed to write contents.
Task<std::expected<UploadCaller, unsigned>> upload_caller(const Request& req, const SharedState& state) {
    auto g = co_await state->read();
    if (check_auth(req, g->api_token, std::nullopt)) co_return UploadCaller{true, std::nullopt};
    auto job = bearer_job(req, g->identity.peer_id());
    if (!job) co_return std::unexpected(401u);
    if (!job->allows_contents_write) co_return std::unexpected(403u);
    co_return UploadCaller{false, job_folder_of(g->config.data_dir, job->job_id)};
}

Task<Response> upload_blob(Request& req, const SharedState& state) {
    auto body = co_await json_body(req);
    if (!body) co_return std::move(body.error());
    auto obj = repos::record_object(*body, "UploadBlobRequest", {"path"});
    if (!obj) co_return std::move(obj.error());
    if (!obj->contains("path")) co_return json_body_mismatch("missing field `path`");
    if (!(*obj)["path"].is_string())
        co_return json_body_mismatch(mw_core::json::invalid_type((*obj)["path"], "a string").message);
    std::filesystem::path path = (*obj)["path"].get<std::string>();

    auto caller = co_await upload_caller(req, state);
    if (!caller) co_return Response::bare(caller.error());
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) co_return Response::bare(400);
    if (!caller->local) {
        // A job may make a blob only of what lies in its own folder, never of the node's keys,
        // tokens or configuration.
        if (!caller->job_folder || !path_within(path, *caller->job_folder)) co_return Response::bare(403);
    }
    std::shared_ptr<const mw_lfs::store::BlobStore> store;
    {
        auto g = co_await state->read();
        store = g->blobs.blob_store;
    }
    // Named first: GCC 12 destroys a lambda built inside a co_await expression twice.
    auto job = [store, path](const repos::CancelFlag&) { return store->store_file(path); };
    auto stored = co_await repos::offload(std::move(job));
    if (!stored) {
        mw_core::log::warn(repos::kTarget, "Storing {} as a blob failed: {}", path.string(), stored.error());
        co_return Response::bare(500);
    }
    co_await publish_blob(state, *stored);
    co_return json_answer(200, upload_reply(*stored));
}

Task<Response> upload_blob_bytes(Request& req, const SharedState& state) {
    auto caller = co_await upload_caller(req, state);
    if (!caller) co_return Response::bare(caller.error());
    std::shared_ptr<const mw_lfs::store::BlobStore> store;
    {
        auto g = co_await state->read();
        store = g->blobs.blob_store;
    }
    // Streamed to a file beside the store, so that a large upload never sits in memory.
    std::error_code ec;
    std::filesystem::create_directories(store->root(), ec);
    if (ec) co_return Response::bare(500);
    auto tmp = store->root() / ("upload.tmp-" + mw_core::crypto::random_alphanumeric(12));
    auto saved = co_await req.save_body(tmp.string(), kRawUploadLimit);
    if (!saved || *saved == 0) {
        std::filesystem::remove(tmp, ec);
        if (!saved) co_return Response::bare(saved.error().status == 413 ? 413 : saved.error().status);
        co_return Response::bare(400);
    }
    auto job = [store, tmp](const repos::CancelFlag&) { return store->adopt_file(tmp); };
    auto stored = co_await repos::offload(std::move(job));
    if (!stored) co_return Response::bare(500);
    co_await publish_blob(state, *stored);
    co_return json_answer(200, upload_reply(*stored));
}

Task<Response> remove_blob(Request& req, const SharedState& state) {
    auto g = co_await state->write();
    if (auto a = check_auth(req, g->api_token, std::nullopt); !a) co_return Response::bare(a.error());
    auto id = parse_id(req.param("id"));
    if (!id) co_return Response::bare(400);
    if (!g->blobs.blob_store->remove(*id)) co_return Response::bare(500);
    g->tracker.remove_seeder(*id, g->identity.peer_id());
    co_return Response::bare(200);
}

// The rule of the serving routes: whoever the blob is open to, else a job token that may read
// contents. Gives the status to refuse with.
std::optional<unsigned> serving_refusal(const Request& req, const AppState& s, const BlobId& id) {
    std::string_view method = req.method == Method::Head ? "HEAD" : "GET";
    auto caller = authenticate_model_caller(req, s.api_token, method, req.path, {},
                                            mw_core::identity::unix_now_secs());
    static const mw_lfs::collection::CollectionStore no_collections;
    if (blob_accessible(no_collections, {}, id, caller)) return std::nullopt;
    if (auto job = bearer_job(req, s.identity.peer_id()); job && job->allows_contents_read) return std::nullopt;
    return 403u;
}

Task<Response> download_blob(Request& req, const SharedState& state) {
    int fd = -1;
    {
        auto g = co_await state->read();
        auto id = parse_id(req.param("id"));
        if (!id) co_return Response::bare(400);
        if (auto r = serving_refusal(req, *g, *id)) co_return Response::bare(*r);
        fd = ::open(g->blobs.blob_store->blob_path(*id).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) co_return Response::bare(errno == ENOENT ? 404 : 500);
    }
    Response res;
    auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    res.stream = [file]() -> Task<std::optional<std::string>> {
        std::string chunk(256 * 1024, '\0');
        ssize_t n;
        do n = ::read(*file, chunk.data(), chunk.size());
        while (n < 0 && errno == EINTR);
        if (n <= 0) co_return std::nullopt;
        chunk.resize(static_cast<size_t>(n));
        co_return chunk;
    };
    co_return res;
}

Task<Response> get_blob_meta(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    auto id = parse_id(req.param("id"));
    if (!id) co_return Response::bare(400);
    if (auto r = serving_refusal(req, *g, *id)) co_return Response::bare(*r);
    auto meta = g->blobs.blob_store->get_meta(*id);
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
    auto piece = g->blobs.transfers.serve_piece(*id, index);
    if (!piece) co_return Response::bare(500);
    if (!*piece) co_return Response::bare(404);
    Response res;
    res.body.assign((*piece)->begin(), (*piece)->end());
    res.header("content-type", "application/octet-stream");
    co_return res;
}

Task<Response> fetch_blob(Request& req, const SharedState& state) {
    std::shared_ptr<DhtLink> dht;
    BlobId id;
    {
        auto g = co_await state->write();
        if (auto a = check_auth(req, g->api_token, std::nullopt); !a) co_return Response::bare(a.error());
        auto parsed = parse_id(req.param("id"));
        if (!parsed) co_return Response::bare(400);
        id = *parsed;
        if (g->blobs.blob_store->has(id))
            co_return json_answer(200, json{{"blob_id", id.to_string()}, {"status", "have"}});
        g->blobs.wanted_blobs.insert(id);
        dht = g->dht;
    }
    // The lookup is queued once the lock is released: a full node queue must never hold it.
    if (dht) (void)co_await dht->lookup_blob(mw_lfs::blob::blob_dht_address(id));
    co_return json_answer(200, json{{"blob_id", id.to_string()}, {"status", "fetching"}});
}

json transfer_json(const mw_lfs::transfer::TransferStatus& t) {
    json peers = json::array();
    for (const auto& p : t.active_peers) peers.push_back(p.to_string());
    return json{{"active_peers", std::move(peers)}, {"blob_id", t.blob_id.to_string()},
                {"piece_count", t.piece_count},     {"pieces_done", t.pieces_done},
                {"progress", t.progress},           {"state", t.state.to_string()},
                {"total_size", t.total_size}};
}

Task<Response> list_transfers(Request&, const SharedState& state) {
    auto g = co_await state->read();
    json out = json::array();
    for (const auto& t : g->blobs.transfers.active_transfers()) out.push_back(transfer_json(t));
    co_return json_answer(200, out);
}

Task<Response> get_transfer_status(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    auto id = parse_id(req.param("blob_id"));
    if (!id) co_return Response::bare(400);
    auto t = g->blobs.transfers.status(*id);
    if (!t) co_return Response::bare(404);
    co_return json_answer(200, transfer_json(*t));
}

}  // namespace

std::vector<uint8_t> signed_blob_announcement(const mw_core::Identity& identity, const BlobId& blob, uint64_t size,
                                              uint32_t piece_count, std::optional<uint32_t> have_pieces) {
    mw_core::protocol::BlobAnnouncement a;
    a.peer_id = identity.peer_id();
    a.blob_id = blob;
    a.size = size;
    a.piece_count = piece_count;
    a.have_pieces = have_pieces;
    a.sign(identity);
    auto text = a.to_json();
    return {text.begin(), text.end()};
}

std::optional<JobCaller> bearer_job(const Request& req, const mw_core::PeerId& self) {
    namespace perm = mw_compute::permissions;
    auto token = presented_bearer(req);
    if (!token.starts_with(perm::kJobTokenPrefix)) return std::nullopt;
    auto now = mw_core::identity::unix_now_secs();
    auto claims = perm::verify_job_token(token, self, now < 0 ? 0 : static_cast<uint64_t>(now));
    if (!claims) return std::nullopt;
    using perm::PermissionLevel;
    using perm::PermissionScope;
    return JobCaller{claims->job, perm::allows(claims->permissions, PermissionScope::Contents, PermissionLevel::Read),
                     perm::allows(claims->permissions, PermissionScope::Contents, PermissionLevel::Write)};
}

std::filesystem::path job_folder_of(const std::filesystem::path& data_dir, std::string_view job_id) {
    return data_dir / "jobs" / std::string(job_id);
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Links and ".." resolved on both sides, so that neither can lead out of the folder.
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return false;
    auto root = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    auto r = root.native();
    auto p = real.native();
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

void register_blob_routes(Router& r) {
    r.route("/api/blobs", Method::Get, list_blobs);
    r.route("/api/blobs", Method::Post, upload_blob);
    r.route("/api/blobs/upload", Method::Post, upload_blob_bytes, RouteOptions{.body_limit = std::nullopt});
    r.route("/api/blobs/{id}", Method::Get, get_blob_info);
    r.route("/api/blobs/{id}", Method::Delete, remove_blob);
    r.route("/api/blobs/{id}/download", Method::Get, download_blob);
    r.route("/api/blobs/{id}/meta", Method::Get, get_blob_meta);
    r.route("/api/blobs/{id}/fetch", Method::Post, fetch_blob);
    r.route("/api/transfers", Method::Get, list_transfers);
    r.route("/api/transfers/{blob_id}", Method::Get, get_transfer_status);
    r.route("/api/blobs/{id}/pieces/{index}", Method::Get, serve_piece);
}

}  // namespace marrowfen::api
