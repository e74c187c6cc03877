#pragma once
// Which peers hold a blob: seeders have all of it, leechers part of it. Reached under the
// daemon state's lock, so it has none of its own.
#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mw_core/identity.hpp"
#include "mw_core/types.hpp"

namespace mw_lfs::tracker {

using mw_core::BlobId;
using mw_core::PeerId;

class BlobTracker {
public:
    BlobTracker() = default;

    // Adds the peer to the seeders, then drops it from the leechers.
    void add_seeder(const BlobId& blob, const PeerId& peer);
    // Adds the peer to the leechers; a peer may be both (the seeder set is not consulted).
    void add_leecher(const BlobId& blob, const PeerId& peer);
    // Drops the peer from the seeders; leechers are untouched.
    void remove_seeder(const BlobId& blob, const PeerId& peer);
    // Drops the peer from the leechers, then adds it as a seeder.
    void promote_to_seeder(const BlobId& blob, const PeerId& peer);

    // Unordered; empty for an unknown blob.
    std::vector<PeerId> seeders_for(const BlobId& blob) const;
    std::vector<PeerId> leechers_for(const BlobId& blob) const;
    size_t seeder_count(const BlobId& blob) const;
    size_t leecher_count(const BlobId& blob) const;

private:
    using PeerSet = std::unordered_set<PeerId>;
    // Entries are made on first use and never dropped; a set may stay empty.
    std::unordered_map<BlobId, PeerSet> seeders_;
    std::unordered_map<BlobId, PeerSet> leechers_;
};

}  // namespace mw_lfs::tracker
