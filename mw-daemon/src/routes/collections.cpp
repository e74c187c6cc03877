// Collection routes: list, create, show and fetch the signed collection manifests of this node.
// The manifest document is also what other nodes fetch a collection through.
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "http/auth.hpp"
#include "http/model_caller.hpp"
#include "node/dht_link.hpp"
#include "routes/handlers.hpp"
#include "routes/models.hpp"
#include "services/blob_service.hpp"
#include "services/collections.hpp"
#include "services/loop_wake.hpp"
#include "services/state.hpp"
#include "mw_core/dht_keys.hpp"
#include "mw_core/peer_call.hpp"
#include "mw_core/protocol.hpp"
#include "repos_internal.hpp"

namespace marrowfen::api {

namespace {

using nlohmann::json;
using mw_core::json::JsonError;
using mw_core::json::ObjectReader;
using mw_core::types::CollectionFile;
using mw_core::types::CollectionManifest;

json summary(const CollectionManifest& m) {
    return json{{"created_at", mw_core::time::to_rfc3339_offset(m.created_at)},
                {"description", m.description},
                {"file_count", m.files.size()},
                {"id", m.id},
                {"metadata", m.metadata},
                {"name", m.name},
                {"owner", m.owner.to_string()},
                {"total_size", m.total_size()}};
}

json manifest_document(const CollectionManifest& m) {
    json files = json::array();
    for (const auto& f : m.files)
        files.push_back(json{{"blob_id", f.blob_id.to_string()},
                             {"media_type", f.media_type ? json(*f.media_type) : json(nullptr)},
                             {"path", f.path},
                             {"size", f.size}});
    json sig = json::array();
    for (uint8_t b : m.signature) sig.push_back(b);
    auto j = summary(m);
    j.erase("file_count");
    j["files"] = std::move(files);
    j["signature"] = std::move(sig);
    j["verified"] = m.verify();
    return j;
}

// One collection file as the request gives it: the blob id still text, checked by the handler.
struct FileRequest {
    std::string path;
    std::string blob_id;
    uint64_t size = 0;
    std::optional<std::string> media_type;
};

struct CreateRequest {
    std::string name;
    std::string description;
    std::vector<FileRequest> files;
    std::map<std::string, std::string> metadata;
};

std::expected<FileRequest, JsonError> read_file_request(const mw_core::json::Json& v) {
    mw_core::json::Json obj = v;
    if (v.is_array()) {
        obj = mw_core::json::Json::object();
        const char* keys[] = {"blob_id", "path", "size", "media_type"};
        for (size_t i = 0; i < v.size() && i < 4; ++i) obj[keys[i]] = v[i];
    }
    auto r = ObjectReader::of(obj, "CollectionFileRequest");
    if (!r) return std::unexpected(r.error());
    FileRequest f;
    auto nest = [](JsonError e, const char* key) { return mw_core::json::nested(std::move(e), key); };
    auto blob = r->req<std::string>("blob_id");
    if (!blob) return std::unexpected(nest(blob.error(), "blob_id"));
    auto path = r->req<std::string>("path");
    if (!path) return std::unexpected(nest(path.error(), "path"));
    auto size = r->req<uint64_t>("size");
    if (!size) return std::unexpected(nest(size.error(), "size"));
    auto media = r->opt<std::string>("media_type");
    if (!media) return std::unexpected(nest(media.error(), "media_type"));
    return FileRequest{std::move(*path), std::move(*blob), *size, std::move(*media)};
}

std::expected<CreateRequest, JsonError> read_create_request(const mw_core::json::Json& obj) {
    auto r = ObjectReader::of(obj, "CreateCollectionRequest");
    if (!r) return std::unexpected(r.error());
    CreateRequest c;
    auto name = r->req<std::string>("name");
    if (!name) return std::unexpected(mw_core::json::nested(name.error(), "name"));
    auto description = r->req<std::string>("description");
    if (!description) return std::unexpected(mw_core::json::nested(description.error(), "description"));
    if (!r->has("files")) return std::unexpected(JsonError{"missing field `files`"});
    const auto& files = r->raw().at("files");
    if (!files.is_array())
        return std::unexpected(mw_core::json::nested(mw_core::json::invalid_type(files, "a sequence"), "files"));
    for (size_t i = 0; i < files.size(); ++i) {
        auto f = read_file_request(files[i]);
        if (!f) return std::unexpected(mw_core::json::nested(f.error(), "files[" + std::to_string(i) + "]"));
        c.files.push_back(std::move(*f));
    }
    auto metadata = r->or_default<std::map<std::string, std::string>>("metadata");
    if (!metadata) return std::unexpected(mw_core::json::nested(metadata.error(), "metadata"));
    c.name = std::move(*name);
    c.description = std::move(*description);
    c.metadata = std::move(*metadata);
    return c;
}

}  // namespace

Task<Response> list_collections(Request&, const SharedState& state) {
    auto g = co_await state->read();
    json out = json::array();
    for (const auto* m : g->collections->collections.list()) out.push_back(summary(*m));
    co_return json_answer(200, out);
}

namespace {

Task<std::expected<CreateRequest, Response>> read_create_body(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto obj = repos::record_object(*body, "CreateCollectionRequest", {"name", "description", "files", "metadata"});
    if (!obj) co_return std::unexpected(std::move(obj.error()));
    auto parsed = read_create_request(*obj);
    if (!parsed) co_return std::unexpected(json_body_mismatch(parsed.error().with_path()));
    co_return std::move(*parsed);
}

}  // namespace

Task<std::optional<Response>> check_create_collection(Request& req) {
    auto parsed = co_await read_create_body(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> create_collection(Request& req, const SharedState& state) {
    auto parsed = co_await read_create_body(req);
    if (!parsed) co_return std::move(parsed.error());

    std::shared_ptr<DhtLink> dht;
    std::vector<uint8_t> announcement;
    mw_core::keys::Key key{};
    json reply;
    {
        auto g = co_await state->write();
        std::vector<CollectionFile> files;
        for (auto& f : parsed->files) {
            auto id = mw_core::BlobId::from_str(f.blob_id);
            if (!id) co_return Response::bare(400);
            files.push_back(CollectionFile{*id, std::move(f.path), f.size, std::move(f.media_type)});
        }
        auto manifest = CollectionManifest::create(g->identity, std::move(parsed->name), std::move(parsed->description),
                                                   std::move(files), std::move(parsed->metadata));
        mw_core::protocol::CollectionAnnouncement a;
        a.owner = g->identity.peer_id();
        a.manifest_id = manifest.id;
        a.name = manifest.name;
        a.file_count = static_cast<uint32_t>(manifest.files.size());
        a.total_size = manifest.total_size();
        a.sign(g->identity);
        auto text = a.to_json();
        announcement.assign(text.begin(), text.end());
        key = mw_core::keys::collection_dht_address(manifest.id);
        reply = json{{"id", manifest.id}, {"status", "created"}, {"total_size", manifest.total_size()}};
        g->collections->collections.add(std::move(manifest));
        dht = g->dht;
    }
    // Queued once the lock is released: a full node queue must never hold it.
    if (dht) (void)co_await dht->announce_collection(key, std::move(announcement));
    co_return json_answer(200, reply);
}

Task<Response> get_collection(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    const auto id = req.param("id");
    const auto* m = g->collections->collections.get(id);
    if (!m) co_return Response::bare(404);
    auto caller = authenticate_model_caller(req, g->api_token, method_name(req.method), req.path, {},
                                            mw_core::identity::unix_now_secs());
    if (!model_open_to(*g, id, caller)) co_return Response::bare(403);
    co_return json_answer(200, manifest_document(*m));
}

Task<Response> fetch_collection(Request& req, const SharedState& state) {
    const auto id = req.param("id");
    std::shared_ptr<DhtLink> dht;
    {
        auto g = co_await state->write();
        if (!valid_collection_id(id)) co_return Response::bare(400);
        if (g->collections->collections.get(id))
            co_return json_answer(200, json{{"id", id}, {"status", "have"}});
        g->collections->wanted_collections.insert(id);
        g->wake->wake_for(WorkNews::FetchWanted);
        dht = g->dht;
    }
    if (dht) (void)co_await dht->lookup_collection(mw_core::keys::collection_dht_address(id));
    co_return json_answer(200, json{{"id", id}, {"status", "fetching"}});
}

}  // namespace marrowfen::api
