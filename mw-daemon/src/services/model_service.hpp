#pragma once
// One merged view per known model: what it is, who owns it, who seeds it and whether this node
// holds it. Records come from this node's own collections and from signed announcements learnt
// from the DHT; model search merges the two. Plain functions over values: callers hold the
// daemon state's lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mw_core/identity.hpp"
#include "mw_core/protocol.hpp"
#include "mw_core/types.hpp"
#include "mw_core/dht_keys.hpp"
#include "mw_lfs/collection.hpp"
#include "mw_lfs/model.hpp"

namespace mw_lfs::store {
class BlobStore;
}

namespace marrowfen::models {

using mw_core::Identity;
using mw_core::PeerId;
using mw_core::protocol::ModelAnnouncement;
using mw_core::types::CollectionManifest;
using mw_lfs::model::ModelQuery;

struct ModelRecord {
    std::string manifest_id;
    std::string name;
    std::string architecture;
    uint64_t parameter_count = 0;
    std::optional<std::string> quantization;
    std::string format;  // the short format text: our own metadata's, or as announced
    PeerId owner;
    std::vector<PeerId> seeders;  // no duplicates, in the order learnt
    bool local = false;           // this node holds the manifest or has completed its blobs

    // None when the manifest's metadata does not read as a model. Seeders: the owner.
    static std::optional<ModelRecord> from_manifest(const CollectionManifest& manifest, bool local);
    // None unless the announcement's signature checks (against its seeder when it names one,
    // else its owner). Seeders: the seeder, or the owner. Never local.
    static std::optional<ModelRecord> from_announcement(const ModelAnnouncement& announcement);

    // Appends the peer unless it is already listed.
    void merge_seeder(const PeerId& peer);
    bool matches(const ModelQuery& query) const;

    // The search answer's form: keys in byte order, "seeders" as a count.
    nlohmann::ordered_json to_json_value() const;

    bool operator==(const ModelRecord&) const = default;
};

// The records of every known model by manifest id (the daemon state's `models`).
using ModelMap = std::map<std::string, ModelRecord>;

// Local records (already filtered by the caller) gain the seeders of the remote record with the
// same id; remote records of other ids that match the query follow; all sorted by name, local
// ones first among equal names.
std::vector<ModelRecord> merge_records(std::vector<ModelRecord> local, const ModelMap& remote, const ModelQuery& query);

// The models of the collection store (as local records) merged with the known remote ones.
std::vector<ModelRecord> search(const mw_lfs::collection::CollectionStore& collections, const ModelMap& remote,
                                const ModelQuery& query);
// A JSON array of the records in their search answer form.
nlohmann::ordered_json records_json(const std::vector<ModelRecord>& records);

// This node's announcement of one of its own collections as a model; none when not a model.
std::optional<ModelAnnouncement> build_announcement(const Identity& identity, const CollectionManifest& manifest);
// This node's announcement that it seeds a model owned by the manifest's owner.
std::optional<ModelAnnouncement> build_seeder_announcement(const Identity& identity, const CollectionManifest& manifest);

// One DHT put of a model announcement.
struct ModelPut {
    mw_core::keys::Key key;
    std::string value;  // the announcement's compact JSON
};
// The two puts that make a model findable: under its name's key, then its architecture's.
std::vector<ModelPut> announcement_puts(const ModelAnnouncement& announcement);

// What this node's seeding of a model it now holds changes in the daemon state: the node joins
// the collection's providers, and the model's record (made from the manifest when there is none)
// becomes local with the node among its seeders. Nothing when the manifest is not a model.
void record_local_seeder(ModelMap& models, std::map<std::string, std::vector<PeerId>>& collection_providers,
                         const PeerId& self, const CollectionManifest& manifest);

// Copies of the stored manifests that list `completed` and whose every blob is now in `store`.
std::vector<CollectionManifest> completed_by(const mw_lfs::collection::CollectionStore& collections,
                                             const mw_lfs::store::BlobStore& store, const mw_core::BlobId& completed);

}  // namespace marrowfen::models
