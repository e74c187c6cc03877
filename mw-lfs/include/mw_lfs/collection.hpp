#pragma once
// The collection manifests this node knows: those created here and those fetched from peers.
// Memory only; a restart forgets them until they are created or fetched again.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mw_core/types.hpp"

namespace mw_lfs::collection {

using mw_core::types::CollectionManifest;

// No lock of its own: it lives in the daemon state and is used under that state's lock.
// Pointers handed out stay valid only while that lock is held.
class CollectionStore {
public:
    CollectionStore() = default;

    // Stores the manifest under its id, replacing whatever was stored there. Verifies nothing:
    // callers check ids and signatures first.
    void add(CollectionManifest manifest);
    // The manifest stored under exactly this id (bytewise, no case folding), or null.
    const CollectionManifest* get(std::string_view id) const;
    // Every stored manifest, in no particular order.
    std::vector<const CollectionManifest*> list() const;

private:
    std::unordered_map<std::string, CollectionManifest> manifests_;
};

}  // namespace mw_lfs::collection
