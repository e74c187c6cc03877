#include "fetch/model_fetch.hpp"

#include <fmt/core.h>

#include "node/dht_link.hpp"
#include "services/blob_service.hpp"
#include "services/collections.hpp"
#include "services/network_view.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "mw_core/dht_keys.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"

namespace marrowfen::fetch {

using api::SharedState;
using mw_core::types::CollectionManifest;

namespace {
constexpr std::string_view kModelsLog = "marrowfen::fetch";
}

Task<std::expected<CollectionManifest, std::string>> fetch_manifest(PeerClient client, std::string base,
                                                                    std::string id, mw_core::Identity identity) {
    auto path = "/api/collections/" + id;
    auto req = signed_get(client, base + path, path, identity);
    if (!req) co_return std::unexpected("bad peer address " + base);
    req->answer_limit = kManifestLimit;
    auto r = co_await client.send(std::move(*req));
    if (!r) co_return std::unexpected(r.error());
    if (!r->ok()) co_return std::unexpected(fmt::format("manifest fetch failed: {} {}", r->status, r->reason));
    auto m = CollectionManifest::from_json(r->body);
    if (!m) co_return std::unexpected(m.error().with_path());
    if (m->id != id) co_return std::unexpected(std::string("manifest id mismatch"));
    if (!m->verify()) co_return std::unexpected(std::string("manifest signature invalid"));
    co_return std::move(*m);
}

Task<void> fetch_collection_once(SharedState state, PeerClient client, std::string id) {
    std::vector<mw_core::PeerId> providers;
    std::vector<std::string> known;
    mw_core::PeerId self;
    std::shared_ptr<api::DhtLink> dht;
    {
        auto g = co_await state->read();
        if (g->collections->collections.get(id)) {
            g.release();
            auto w = co_await state->write();
            w->collections->wanted_collections.erase(id);
            co_return;
        }
        if (auto it = g->network->collection_providers.find(id); it != g->network->collection_providers.end())
            providers = it->second;
        known = g->peers->known_peers;
        self = g->identity.peer_id();
        dht = g->dht;
    }
    for (const auto& p : providers) {
        if (p == self) continue;
        auto base = peer_http_base(known, p);
        if (!base) continue;
        std::optional<mw_core::Identity> identity;
        {
            auto g = co_await state->read();
            identity = g->identity;
        }
        auto m = co_await fetch_manifest(client, *base, id, *identity);
        if (!m) {
            mw_core::log::warn(kModelsLog, "manifest {} fetch from {} failed: {}", mw_core::sanitize_log(id),
                               mw_core::sanitize_log(*base), mw_core::sanitize_log(m.error()));
            continue;
        }
        auto g = co_await state->write();
        for (const auto& f : m->files)
            if (!g->blobs->blob_store->has(f.blob_id)) g->blobs->wanted_blobs.insert(f.blob_id);
        g->collections->collections.add(std::move(*m));
        g->collections->wanted_collections.erase(id);
        co_return;
    }
    // Asked once no lock is held: the node's queue is bounded, and its events wait for the lock.
    if (dht) (void)co_await dht->lookup_collection(mw_core::keys::collection_dht_address(id));
}

std::vector<models::ModelPut> record_model_seeder(api::AppState& s, const CollectionManifest& manifest) {
    auto announcement = models::build_seeder_announcement(s.identity, manifest);
    if (!announcement) return {};
    models::record_local_seeder(s.network->models, s.network->collection_providers, s.identity.peer_id(), manifest);
    return models::announcement_puts(*announcement);
}

Task<void> send_model_puts(std::shared_ptr<api::DhtLink> dht, std::vector<models::ModelPut> puts) {
    if (!dht) co_return;
    for (auto& p : puts) {
        std::vector<uint8_t> value(p.value.begin(), p.value.end());
        (void)co_await dht->announce_collection(p.key, std::move(value));
    }
}

Task<void> announce_model_seeder(SharedState state, CollectionManifest manifest) {
    std::vector<models::ModelPut> puts;
    std::shared_ptr<api::DhtLink> dht;
    {
        auto g = co_await state->write();
        puts = record_model_seeder(*g, manifest);
        dht = g->dht;
    }
    co_await send_model_puts(std::move(dht), std::move(puts));
}

Task<void> announce_completed_models(SharedState state, mw_core::BlobId completed) {
    std::vector<models::ModelPut> puts;
    std::shared_ptr<api::DhtLink> dht;
    {
        auto g = co_await state->write();
        for (const auto& m : models::completed_by(g->collections->collections, *g->blobs->blob_store, completed)) {
            auto more = record_model_seeder(*g, m);
            puts.insert(puts.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
        dht = g->dht;
    }
    co_await send_model_puts(std::move(dht), std::move(puts));
}

}  // namespace marrowfen::fetch
