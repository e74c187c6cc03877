/*
 * Records which peers hold a blob and which are still fetching it, as two maps from blob to a set
 * of peers. Becoming a seeder takes the peer out of the blob's leechers, and queries hand back
 * copies, so callers may keep them while the sets change.
 */
#include "mw_lfs/tracker.hpp"

namespace mw_lfs::tracker {

namespace {

template <class Map>
std::vector<PeerId> list_of(const Map& m, const BlobId& blob) {
    // Looked up with find, since operator[] would add an empty set for each unknown blob asked
    // about.
    auto it = m.find(blob);
    if (it == m.end()) return {};
    return {it->second.begin(), it->second.end()};
}

template <class Map>
size_t count_of(const Map& m, const BlobId& blob) {
    auto it = m.find(blob);
    return it == m.end() ? 0 : it->second.size();
}

}  // namespace

void BlobTracker::add_seeder(const BlobId& blob, const PeerId& peer) {
    seeders_[blob].insert(peer);
    if (auto it = leechers_.find(blob); it != leechers_.end()) it->second.erase(peer);
}

void BlobTracker::add_leecher(const BlobId& blob, const PeerId& peer) { leechers_[blob].insert(peer); }

void BlobTracker::remove_seeder(const BlobId& blob, const PeerId& peer) {
    // An emptied set stays in the map and reads the same as an unknown blob: no peers, count 0.
    if (auto it = seeders_.find(blob); it != seeders_.end()) it->second.erase(peer);
}

void BlobTracker::promote_to_seeder(const BlobId& blob, const PeerId& peer) {
    if (auto it = leechers_.find(blob); it != leechers_.end()) it->second.erase(peer);
    add_seeder(blob, peer);
}

std::vector<PeerId> BlobTracker::seeders_for(const BlobId& blob) const { return list_of(seeders_, blob); }
std::vector<PeerId> BlobTracker::leechers_for(const BlobId& blob) const { return list_of(leechers_, blob); }
size_t BlobTracker::seeder_count(const BlobId& blob) const { return count_of(seeders_, blob); }
size_t BlobTracker::leecher_count(const BlobId& blob) const { return count_of(leechers_, blob); }

}  // namespace mw_lfs::tracker
