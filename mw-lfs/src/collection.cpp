/*
 * Keeps manifests in memory keyed by their own id, and hands out pointers into that map rather
 * than copies.
 */
#include "mw_lfs/collection.hpp"

namespace mw_lfs::collection {

void CollectionStore::add(CollectionManifest manifest) {
    // The id is copied out first, since the manifest that holds it is moved in the next call.
    std::string id = manifest.id;
    manifests_.insert_or_assign(std::move(id), std::move(manifest));
}

const CollectionManifest* CollectionStore::get(std::string_view id) const {
    auto it = manifests_.find(std::string(id));
    return it == manifests_.end() ? nullptr : &it->second;
}

std::vector<const CollectionManifest*> CollectionStore::list() const {
    std::vector<const CollectionManifest*> out;
    out.reserve(manifests_.size());
    for (const auto& [id, m] : manifests_) out.push_back(&m);
    return out;
}

}  // namespace mw_lfs::collection
