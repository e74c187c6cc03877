#include "services/model_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mw_core/utf8.hpp"
#include "mw_lfs/blob_store.hpp"

namespace marrowfen::models {

namespace {

using Json = nlohmann::ordered_json;
using mw_lfs::model::ModelFormat;
using mw_lfs::model::ModelMetadata;

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

void sort_by_name(std::vector<ModelRecord>& records) {
    std::stable_sort(records.begin(), records.end(), [](const ModelRecord& a, const ModelRecord& b) { return a.name < b.name; });
}

std::optional<ModelAnnouncement> announcement(const Identity& identity, const CollectionManifest& manifest, bool as_seeder) {
    auto meta = ModelMetadata::from_manifest(manifest);
    if (!meta) return std::nullopt;
    ModelAnnouncement a;
    a.owner = as_seeder ? manifest.owner : identity.peer_id();
    a.manifest_id = manifest.id;
    a.name = manifest.name;
    a.architecture = meta->architecture;
    a.parameter_count = meta->parameter_count;
    a.quantization = meta->quantization;
    a.format = meta->format.as_str();
    if (as_seeder) a.seeder = identity.peer_id();
    a.sign(identity);
    return a;
}

}  // namespace

std::optional<ModelRecord> ModelRecord::from_manifest(const CollectionManifest& manifest, bool local) {
    auto meta = ModelMetadata::from_manifest(manifest);
    if (!meta) return std::nullopt;
    return ModelRecord{manifest.id,         manifest.name,          meta->architecture,
                       meta->parameter_count, meta->quantization,   meta->format.as_str(),
                       manifest.owner,      {manifest.owner},       local};
}

std::optional<ModelRecord> ModelRecord::from_announcement(const ModelAnnouncement& a) {
    if (!a.verify()) return std::nullopt;
    return ModelRecord{a.manifest_id,    a.name,   a.architecture, a.parameter_count,       a.quantization,
                       a.format,         a.owner,  {a.seeder.value_or(a.owner)},            false};
}

void ModelRecord::merge_seeder(const PeerId& peer) {
    if (std::find(seeders.begin(), seeders.end(), peer) == seeders.end()) seeders.push_back(peer);
}

bool ModelRecord::matches(const ModelQuery& q) const {
    using mw_core::utf8::to_lower;
    if (q.text && to_lower(name + " " + architecture).find(to_lower(*q.text)) == std::string::npos) return false;
    if (q.architecture && !ascii_iequal(architecture, *q.architecture)) return false;
    if (q.quantization && to_lower(quantization.value_or("")) != to_lower(*q.quantization)) return false;
    // Same variant, and for the catch-all the same carried text.
    if (q.format && ModelFormat::parse(format) != *q.format) return false;
    if (q.min_params && parameter_count < *q.min_params) return false;
    if (q.max_params && parameter_count > *q.max_params) return false;
    return true;
}

Json ModelRecord::to_json_value() const {
    Json o = Json::object();
    o["architecture"] = architecture;
    o["format"] = format;
    o["local"] = local;
    o["manifest_id"] = manifest_id;
    o["name"] = name;
    o["owner"] = owner.to_string();
    o["parameter_count"] = parameter_count;
    o["quantization"] = quantization ? Json(*quantization) : Json(nullptr);
    o["seeders"] = seeders.size();
    return o;
}

std::vector<ModelRecord> merge_records(std::vector<ModelRecord> local, const ModelMap& remote, const ModelQuery& query) {
    std::vector<std::string> seen;
    for (auto& rec : local) {
        if (auto it = remote.find(rec.manifest_id); it != remote.end())
            for (const auto& peer : it->second.seeders) rec.merge_seeder(peer);
        seen.push_back(rec.manifest_id);
    }
    std::vector<const ModelRecord*> candidates;
    candidates.reserve(remote.size());
    for (const auto& [id, rec] : remote) candidates.push_back(&rec);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ModelRecord* a, const ModelRecord* b) { return a->name < b->name; });
    for (const ModelRecord* rec : candidates) {
        if (std::find(seen.begin(), seen.end(), rec->manifest_id) != seen.end()) continue;
        if (!rec->matches(query)) continue;
        seen.push_back(rec->manifest_id);
        local.push_back(*rec);
    }
    sort_by_name(local);
    return local;
}

std::vector<ModelRecord> search(const mw_lfs::collection::CollectionStore& collections, const ModelMap& remote,
                                const ModelQuery& query) {
    std::vector<ModelRecord> local;
    for (const CollectionManifest* m : collections.list())
        if (auto rec = ModelRecord::from_manifest(*m, true); rec && rec->matches(query)) local.push_back(std::move(*rec));
    return merge_records(std::move(local), remote, query);
}

Json records_json(const std::vector<ModelRecord>& records) {
    Json arr = Json::array();
    for (const auto& r : records) arr.push_back(r.to_json_value());
    return arr;
}

std::optional<ModelAnnouncement> build_announcement(const Identity& identity, const CollectionManifest& manifest) {
    return announcement(identity, manifest, false);
}

std::optional<ModelAnnouncement> build_seeder_announcement(const Identity& identity, const CollectionManifest& manifest) {
    return announcement(identity, manifest, true);
}

std::vector<ModelPut> announcement_puts(const ModelAnnouncement& a) {
    std::string value = a.to_json();
    return {{mw_core::keys::model_name_dht_address(a.name), value},
            {mw_core::keys::model_arch_dht_address(a.architecture), value}};
}

void record_local_seeder(ModelMap& models, std::map<std::string, std::vector<PeerId>>& collection_providers,
                         const PeerId& self, const CollectionManifest& manifest) {
    if (!ModelMetadata::from_manifest(manifest)) return;
    auto& providers = collection_providers[manifest.id];
    if (std::find(providers.begin(), providers.end(), self) == providers.end()) providers.push_back(self);
    if (auto it = models.find(manifest.id); it != models.end()) {
        it->second.local = true;
        it->second.merge_seeder(self);
        return;
    }
    auto rec = ModelRecord::from_manifest(manifest, true);
    rec->merge_seeder(self);
    models.insert_or_assign(manifest.id, std::move(*rec));
}

std::vector<CollectionManifest> completed_by(const mw_lfs::collection::CollectionStore& collections,
                                             const mw_lfs::store::BlobStore& store, const mw_core::BlobId& completed) {
    std::vector<CollectionManifest> out;
    for (const CollectionManifest* m : collections.list()) {
        auto lists = [&](const mw_core::types::CollectionFile& f) { return f.blob_id == completed; };
        auto stored = [&](const mw_core::types::CollectionFile& f) { return store.has(f.blob_id); };
        if (std::any_of(m->files.begin(), m->files.end(), lists) && std::all_of(m->files.begin(), m->files.end(), stored))
            out.push_back(*m);
    }
    return out;
}

}  // namespace marrowfen::models
