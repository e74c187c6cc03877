// Model routes: publish a collection as a model, search the known models, show one, pull one
// from the peers that hold it, and show or change a model's access list.
#include "routes/models.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "fetch/model_fetch.hpp"
#include "http/auth.hpp"
#include "node/dht_link.hpp"
#include "routes/handlers.hpp"
#include "services/blob_service.hpp"
#include "services/collections.hpp"
#include "services/config_edits.hpp"
#include "services/model_service.hpp"
#include "services/network_view.hpp"
#include "services/loop_wake.hpp"
#include "services/state.hpp"
#include "mw_workflow/permissions.hpp"
#include "mw_core/dht_keys.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_lfs/model.hpp"
#include "repos_internal.hpp"

namespace marrowfen::api {

namespace {

using nlohmann::json;
using mw_core::types::CollectionManifest;
using mw_lfs::model::ModelMetadata;

constexpr std::string_view kModelsTarget = "marrowfen::api";

Task<void> lookup_collections(std::shared_ptr<DhtLink> dht, std::vector<mw_core::keys::Key> keys) {
    if (!dht) co_return;
    for (const auto& k : keys) (void)co_await dht->lookup_collection(k);
}

Task<void> lookup_blobs(std::shared_ptr<DhtLink> dht, std::vector<mw_core::BlobId> blobs) {
    if (!dht) co_return;
    for (const auto& b : blobs) (void)co_await dht->lookup_blob(mw_lfs::blob::blob_dht_address(b));
}

json details(const AppState& s, const CollectionManifest& m) {
    const auto& store = *s.blobs->blob_store;
    json files = json::array();
    size_t present = 0;
    for (const auto& f : m.files) {
        bool has = store.has(f.blob_id);
        present += has ? 1 : 0;
        files.push_back(json{{"blob_id", f.blob_id.to_string()}, {"path", f.path}, {"present", has}, {"size", f.size}});
    }
    json shards = json::array();
    // The groups come keyed by base, so already in byte order of it.
    for (const auto& [base, group] : mw_lfs::model::group_shards(m.files)) {
        uint64_t size = 0;
        for (const auto* f : group) size += f->size;
        shards.push_back(json{{"base", base}, {"pieces", group.size()}, {"size", size}});
    }
    auto meta = ModelMetadata::from_manifest(m);
    return json{{"blobs_present", present},
                {"blobs_total", m.files.size()},
                {"description", m.description},
                {"files", std::move(files)},
                {"local", true},
                {"manifest_id", m.id},
                {"metadata", m.metadata},
                {"model", meta ? json(meta->to_json_value()) : json(nullptr)},
                {"name", m.name},
                {"owner", m.owner.to_string()},
                {"shards", std::move(shards)},
                {"total_size", m.total_size()},
                {"verified", m.verify()}};
}

json pending(const models::ModelRecord& r) {
    return json{{"architecture", r.architecture},
                {"format", r.format},
                {"local", false},
                {"manifest_id", r.manifest_id},
                {"name", r.name},
                {"owner", r.owner.to_string()},
                {"parameter_count", r.parameter_count},
                {"quantization", r.quantization ? json(*r.quantization) : json(nullptr)},
                {"seeders", r.seeders.size()},
                {"status", "fetching"}};
}

json acl_reply(const std::string& id, const mw_collab::acl::ModelAcl* acl) {
    if (!acl) return json{{"grants", json::array()}, {"model_id", id}, {"restricted", false}};
    json grants = json::array();
    for (const auto& p : acl->allowed_peers()) grants.push_back(p.to_string());
    return json{{"grants", std::move(grants)},
                {"model_id", acl->model_id()},
                {"owner", acl->owner().to_string()},
                {"restricted", true},
                {"version", acl->version()}};
}

}  // namespace

bool model_open_to(const AppState& s, std::string_view model_id, const ModelCaller& caller) {
    if (caller.kind == ModelCaller::Kind::Local) return true;
    auto allowed = s.collections->access(model_id, caller.peer);
    if (!allowed) return true;
    return caller.kind == ModelCaller::Kind::Peer && *allowed;
}

bool blob_open_to(const AppState& s, const mw_core::BlobId& blob, const ModelCaller& caller) {
    const auto& service = *s.collections;
    auto lookup = [&service](std::string_view id, const mw_core::PeerId& peer) { return service.access(id, peer); };
    return blob_accessible(service.collections, lookup, blob, caller);
}

namespace {

struct PublishBody {
    std::string id;
};

Task<std::expected<PublishBody, Response>> read_publish_model(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto obj = repos::record_object(*body, "PublishModelRequest", {"collection_id"});
    if (!obj) co_return std::unexpected(std::move(obj.error()));
    auto reader = mw_core::json::ObjectReader::of(*obj, "PublishModelRequest");
    if (!reader) co_return std::unexpected(json_body_mismatch(reader.error().message));
    auto id = reader->req<std::string>("collection_id");
    if (!id)
        co_return std::unexpected(json_body_mismatch(mw_core::json::nested(id.error(), "collection_id").with_path()));
    co_return PublishBody{std::move(*id)};
}

}  // namespace

Task<std::optional<Response>> check_publish_model(Request& req) {
    auto parsed = co_await read_publish_model(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> publish_model(Request& req, const SharedState& state) {
    auto in = co_await read_publish_model(req);
    if (!in) co_return std::move(in.error());

    std::shared_ptr<DhtLink> dht;
    std::vector<models::ModelPut> puts;
    json reply;
    {
        auto g = co_await state->write();
        const auto* stored = g->collections->collections.get(in->id);
        if (!stored) co_return Response::error(404, fmt::format("no collection '{}' on this node", in->id));
        CollectionManifest manifest = *stored;
        auto meta = ModelMetadata::from_manifest(manifest);
        if (!meta) co_return Response::error(400, meta.error());
        auto announcement = models::build_announcement(g->identity, manifest);
        if (!announcement) co_return Response::error(400, "the collection does not make a model announcement");
        puts = models::announcement_puts(*announcement);
        if (auto rec = models::ModelRecord::from_manifest(manifest, true))
            g->network->models.insert_or_assign(manifest.id, std::move(*rec));
        reply = json{{"architecture", meta->architecture},
                     {"manifest_id", manifest.id},
                     {"name", manifest.name},
                     {"parameter_count", meta->parameter_count},
                     {"status", "published"}};
        dht = g->dht;
    }
    co_await fetch::send_model_puts(dht, std::move(puts));
    co_return json_answer(200, reply);
}

Task<Response> search_models(Request& req, const SharedState& state) {
    auto q = query_map(req, {"text", "architecture", "quantization", "format", "min_params", "max_params"});
    if (!q) co_return std::move(q.error());
    auto get = [&](const char* k) -> std::optional<std::string> {
        auto it = q->find(k);
        if (it == q->end()) return std::nullopt;
        return it->second;
    };
    mw_lfs::model::ModelQuery query;
    query.text = get("text");
    query.architecture = get("architecture");
    query.quantization = get("quantization");
    if (auto f = get("format")) query.format = mw_lfs::model::ModelFormat::parse(*f);
    auto bound = [](const std::optional<std::string>& t) -> std::optional<uint64_t> {
        if (!t) return std::nullopt;
        auto n = mw_lfs::model::parse_param_count(*t);
        if (!n) return std::nullopt;
        return *n;
    };
    query.min_params = bound(get("min_params"));
    query.max_params = bound(get("max_params"));

    std::vector<mw_core::keys::Key> keys;
    if (query.text) keys.push_back(mw_core::keys::model_name_dht_address(*query.text));
    if (query.architecture) keys.push_back(mw_core::keys::model_arch_dht_address(*query.architecture));
    std::shared_ptr<DhtLink> dht;
    json rows;
    {
        auto g = co_await state->read();
        auto records = models::search(g->collections->collections, g->network->models, query);
        rows = json(models::records_json(records));
        dht = g->dht;
    }
    co_await lookup_collections(dht, std::move(keys));
    co_return json_answer(200, rows);
}

Task<Response> get_model(Request& req, const SharedState& state) {
    const auto id = req.param("id");
    std::shared_ptr<DhtLink> dht;
    json reply;
    {
        auto g = co_await state->write();
        if (const auto* m = g->collections->collections.get(id)) co_return json_answer(200, details(*g, *m));
        auto it = g->network->models.find(id);
        if (it == g->network->models.end()) co_return Response::bare(404);
        g->collections->wanted_collections.insert(id);
        g->wake->wake_for(WorkNews::FetchWanted);
        reply = pending(it->second);
        dht = g->dht;
    }
    // Named first: GCC 12 mishandles temporaries built inside a co_await expression.
    std::vector<mw_core::keys::Key> keys{mw_core::keys::collection_dht_address(id)};
    co_await lookup_collections(dht, std::move(keys));
    co_return json_answer(200, reply);
}

Task<Response> pull_model(Request& req, const SharedState& state) {
    const auto id = req.param("id");
    std::shared_ptr<DhtLink> dht;
    std::vector<mw_core::BlobId> missing;
    std::vector<models::ModelPut> puts;
    json reply;
    {
        auto g = co_await state->write();
        if (!valid_collection_id(id)) co_return Response::bare(400);
        dht = g->dht;
        const auto* stored = g->collections->collections.get(id);
        if (!stored) {
            g->collections->wanted_collections.insert(id);
            g->wake->wake_for(WorkNews::FetchWanted);
            reply = json{{"manifest_id", id}, {"status", "fetching"}};
        } else {
            CollectionManifest manifest = *stored;
            for (const auto& f : manifest.files) {
                if (g->blobs->blob_store->has(f.blob_id)) continue;
                g->blobs->wanted_blobs.insert(f.blob_id);
                missing.push_back(f.blob_id);
            }
            if (!missing.empty()) {
                g->wake->wake_for(WorkNews::FetchWanted);
                reply = json{{"manifest_id", id}, {"missing_blobs", missing.size()}, {"status", "fetching"}};
            } else {
                puts = fetch::record_model_seeder(*g, manifest);
                reply = json{{"manifest_id", id}, {"status", "complete"}};
            }
        }
    }
    // Lookups and announcements are queued once the lock is released.
    if (reply["status"] == "fetching" && !reply.contains("missing_blobs")) {
        std::vector<mw_core::keys::Key> keys{mw_core::keys::collection_dht_address(id)};
        co_await lookup_collections(dht, std::move(keys));
    }
    co_await lookup_blobs(dht, std::move(missing));
    co_await fetch::send_model_puts(dht, std::move(puts));
    co_return json_answer(200, reply);
}

Task<Response> get_model_acl(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    const auto id = req.param("id");
    auto it = g->collections->model_acls.find(id);
    co_return json_answer(200, acl_reply(id, it == g->collections->model_acls.end() ? nullptr : &it->second));
}

namespace {

struct ModelAclBody {
    std::string action;
    std::optional<std::string> peer_text;
};

Task<std::expected<ModelAclBody, Response>> read_update_model_acl(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto obj = repos::record_object(*body, "ModelAclUpdateRequest", {"action", "peer_id"});
    if (!obj) co_return std::unexpected(std::move(obj.error()));
    auto reader = mw_core::json::ObjectReader::of(*obj, "ModelAclUpdateRequest");
    if (!reader) co_return std::unexpected(json_body_mismatch(reader.error().message));
    auto action = reader->req<std::string>("action");
    if (!action)
        co_return std::unexpected(json_body_mismatch(mw_core::json::nested(action.error(), "action").with_path()));
    auto peer_text = reader->opt<std::string>("peer_id");
    if (!peer_text)
        co_return std::unexpected(json_body_mismatch(mw_core::json::nested(peer_text.error(), "peer_id").with_path()));
    co_return ModelAclBody{std::move(*action), std::move(*peer_text)};
}

}  // namespace

Task<std::optional<Response>> check_update_model_acl(Request& req) {
    auto parsed = co_await read_update_model_acl(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> update_model_acl(Request& req, const SharedState& state) {
    auto in = co_await read_update_model_acl(req);
    if (!in) co_return std::move(in.error());

    auto g = co_await state->write();
    const auto id = req.param("id");
    if (!valid_collection_id(id)) co_return Response::bare(400);
    // Only the node that published a model says who may use it; a copy pulled from another node
    // keeps that node's rules. An id this node knows nothing of may be a model about to be published.
    std::optional<mw_core::PeerId> owner;
    if (const auto* m = g->collections->collections.get(id)) owner = m->owner;
    else if (auto known = g->network->models.find(id); known != g->network->models.end()) owner = known->second.owner;
    if (owner && *owner != g->identity.peer_id())
        co_return Response::error(403, fmt::format("model {} is owned by {}; only its owner changes its access list", id,
                                                   owner->to_string()));
    auto& acls = g->collections->model_acls;
    auto& grants = g->config.model_acl_grants;
    auto peer = [&]() -> std::optional<mw_core::PeerId> {
        if (!in->peer_text) return std::nullopt;
        auto p = mw_core::PeerId::from_str(*in->peer_text);
        if (!p) return std::nullopt;
        return *p;
    }();
    auto list_for = [&]() -> mw_collab::acl::ModelAcl& {
        auto it = acls.find(id);
        if (it == acls.end()) it = acls.emplace(id, mw_collab::acl::ModelAcl(g->identity, id)).first;
        return it->second;
    };
    if (in->action == "open") {
        acls.erase(id);
        grants.erase(id);
    } else if (in->action == "restrict") {
        (void)list_for();
        grants.try_emplace(id);
    } else if (in->action == "grant") {
        if (!peer) co_return Response::bare(400);
        if (!list_for().grant(g->identity, *peer)) co_return Response::bare(403);
        auto& listed = grants[id];
        if (std::find(listed.begin(), listed.end(), *peer) == listed.end()) listed.push_back(*peer);
    } else if (in->action == "revoke") {
        if (!peer) co_return Response::bare(400);
        auto it = acls.find(id);
        if (it == acls.end()) co_return Response::bare(404);
        if (!it->second.revoke(g->identity, *peer)) co_return Response::bare(403);
        if (auto listed = grants.find(id); listed != grants.end()) std::erase(listed->second, *peer);
    } else {
        co_return Response::bare(400);
    }
    // Re-read and edit the file rather than rewrite it from memory: a `marrowfen add` made while
    // the daemon runs must survive an access-list change.
    std::optional<std::vector<mw_core::PeerId>> listed;
    if (auto kept = grants.find(id); kept != grants.end()) listed = kept->second;
    auto saving = edit_config(*g, [id, listed](mw_core::Config& c) {
        if (listed) c.model_acl_grants[id] = *listed;
        else c.model_acl_grants.erase(id);
        return true;
    });
    auto it = acls.find(id);
    const bool restricted = it != acls.end();
    auto answer = json_answer(200, json{{"model_id", id},
                                        {"restricted", restricted},
                                        {"status", "updated"},
                                        {"version", restricted ? json(it->second.version()) : json(nullptr)}});
    g.release();  // the file is written without the lock
    auto saved = co_await ConfigEdits::outcome(std::move(saving));
    if (!saved)
        mw_core::log::warn(kModelsTarget, "access list of model {} changed but the configuration was not saved",
                           mw_core::sanitize_log(id));
    co_return answer;
}

}  // namespace marrowfen::api
