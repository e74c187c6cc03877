#pragma once
// Collections and models between nodes: fetching a wanted collection's signed manifest from the
// peers that announced it, and announcing this node as a seeder of the models it now holds.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "fetch/peer_client.hpp"
#include "mw_daemon/http/router.hpp"
#include "services/model_service.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/types.hpp"

namespace marrowfen::api {
struct AppState;
class DhtLink;
}  // namespace marrowfen::api

namespace marrowfen::fetch {

// The largest manifest answer taken.
inline constexpr std::size_t kManifestLimit = 16 * 1024 * 1024;

// The manifest of collection `id` from the node at `base`, taken only when it carries that id and
// is signed by the owner it names.
Task<std::expected<mw_core::types::CollectionManifest, std::string>> fetch_manifest(PeerClient client, std::string base,
                                                                                  std::string id,
                                                                                  mw_core::Identity identity);

// One try at one wanted collection: each provider in turn until one gives the manifest, which is
// stored and whose missing blobs become wanted; a DHT lookup when none does.
Task<void> fetch_collection_once(api::SharedState state, PeerClient client, std::string id);

// Under the state's write lock: this node joins the collection's providers and the model's
// seeders. The DHT puts of its seeder announcement, to be sent once the lock is released;
// nothing when the manifest is not a model.
std::vector<models::ModelPut> record_model_seeder(api::AppState& s, const mw_core::types::CollectionManifest& manifest);
// Queues the puts; failures are dropped. Never called with the state's lock held.
Task<void> send_model_puts(std::shared_ptr<api::DhtLink> dht, std::vector<models::ModelPut> puts);

// Announces this node as a seeder of the model in the manifest: the state is updated under the
// write lock, the DHT puts are queued after it is released.
Task<void> announce_model_seeder(api::SharedState state, mw_core::types::CollectionManifest manifest);
// After a blob download completed: every stored model it completed is announced so.
Task<void> announce_completed_models(api::SharedState state, mw_core::BlobId completed);

}  // namespace marrowfen::fetch
