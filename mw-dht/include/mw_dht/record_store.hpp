#pragma once
// The node's in-memory record store for the Kademlia DHT, kept within fixed limits: at most 1024
// records held for other peers (the one put longest ago gives way to a new one), values under
// 64 KiB, at most 20 providers per key and 1024 keys with providers. Nothing is persisted.
//
// Records this node published itself (publisher = the local peer id) are never evicted and do not
// count against the record limit: the node's own announcements must survive however many blobs it
// announces and however many records other peers push onto it. They are bounded by what the node
// itself holds.
//
// Used by the DHT inside the node task only; no locking.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mw_p2p/kad/record.hpp"

namespace mw_dht::store {

using mw_p2p::PeerId;
using mw_p2p::kad::Bytes;
using mw_p2p::kad::ProviderRecord;
using mw_p2p::kad::Record;
using mw_p2p::kad::StoreError;

inline constexpr size_t max_records = 1024;
inline constexpr size_t max_value_bytes = 65536;  // values must be shorter
inline constexpr size_t max_providers_per_key = 20;
inline constexpr size_t max_provided_keys = 1024;

// Byte-string hashing with a seed drawn once per process.
struct KeyHash {
    size_t operator()(const Bytes& key) const noexcept;
};
struct ProviderHash {
    size_t operator()(const ProviderRecord& r) const noexcept;
};

class BoundedStore final : public mw_p2p::kad::RecordStore {
public:
    explicit BoundedStore(PeerId local_peer_id);

    const Record* get(const Bytes& key) const override;
    std::expected<void, StoreError> put(Record record) override;
    void remove(const Bytes& key) override;
    std::vector<const Record*> records() const override;

    std::expected<void, StoreError> add_provider(ProviderRecord record) override;
    std::vector<ProviderRecord> providers(const Bytes& key) const override;
    std::vector<const ProviderRecord*> provided() const override;
    void remove_provider(const Bytes& key, const PeerId& provider) override;

    size_t size() const { return records_.size(); }
    // Records held for other peers, the ones the record limit counts.
    size_t foreign_count() const { return foreign_; }

private:
    bool is_local(const Record& r) const { return r.publisher && *r.publisher == local_; }
    void evict_oldest_foreign();

    PeerId local_;
    std::unordered_map<Bytes, Record, KeyHash> records_;
    std::deque<Bytes> order_;  // oldest put first; may hold keys of removed records
    size_t foreign_ = 0;
    std::unordered_set<ProviderRecord, ProviderHash> provided_;
    std::unordered_map<Bytes, std::vector<ProviderRecord>, KeyHash> providers_;
};

}  // namespace mw_dht::store
