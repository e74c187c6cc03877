#pragma once
// The k-bucket routing table: 256 buckets of at most K peers by distance to the local key.
// Within a bucket, disconnected peers come first (least recently seen first), then connected
// ones. A connected peer that finds its bucket full while its oldest entry is disconnected waits
// as the bucket's single pending entry; when the pending time-out has passed and the oldest entry
// is still disconnected, the pending peer replaces it. A peer re-connecting at the head of the
// bucket drops the pending entry. Time is passed in, so that tests can drive it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mw_p2p/kad/key.hpp"
#include "mw_p2p/kad/record.hpp"
#include "mw_p2p/multiaddr.hpp"
#include "mw_p2p/peer_id.hpp"

namespace mw_p2p::kad {

enum class NodeStatus { Connected, Disconnected };

struct RoutingEntry {
    PeerId peer;
    KeyBytes key;
    std::vector<Multiaddr> addresses;  // never empty
    NodeStatus status = NodeStatus::Disconnected;
};

class RoutingTable {
public:
    static constexpr size_t max_addresses = 20;

    RoutingTable(PeerId local, size_t k, std::chrono::milliseconds pending_timeout);

    const KeyBytes& local_key() const { return local_key_; }
    const PeerId& local_peer() const { return local_; }

    enum class Outcome {
        Inserted,      // a new entry
        Updated,       // an existing entry's addresses or status changed
        Unchanged,     // already present as given
        Pending,       // waits as the pending entry of a full bucket
        Full,          // the bucket is full and cannot take it
        NoAddress,     // absent, and no address to reach it by: not inserted
        SelfEntry,     // the local peer never enters
    };
    // Adds the address to the peer (inserting the peer when absent) and sets its status.
    Outcome update(const PeerId& peer, const std::optional<Multiaddr>& addr, NodeStatus status, Instant now);
    // Marks a present or pending peer; inserts nothing.
    void set_status(const PeerId& peer, NodeStatus status, Instant now);
    // Drops one address; the peer leaves the table when it has none left.
    void address_failed(const PeerId& peer, const Multiaddr& addr);
    bool remove(const PeerId& peer);

    const RoutingEntry* find(const PeerId& peer) const;
    bool is_pending(const PeerId& peer) const;
    // Up to `n` entries nearest to `target`, nearest first, optionally without one peer.
    std::vector<RoutingEntry> closest(const KeyBytes& target, size_t n, const PeerId* exclude = nullptr) const;
    // The same entries in place: valid until the table next changes.
    std::vector<const RoutingEntry*> closest_refs(const KeyBytes& target, size_t n, const PeerId* exclude = nullptr) const;
    size_t size() const;
    bool empty() const { return size() == 0; }
    // Indices of the non-empty buckets, ascending.
    std::vector<int> non_empty_buckets() const;
    // Entries in the bucket of that index (0 to 255), connected or not.
    size_t bucket_size(int index) const;

    // Applies every pending entry whose time has come.
    void apply_pending(Instant now);

private:
    struct Pending {
        RoutingEntry entry;
        Instant replace_at;
    };
    struct Bucket {
        std::vector<RoutingEntry> nodes;  // disconnected first, then connected
        size_t first_connected = 0;
        std::optional<Pending> pending;
    };

    Bucket* bucket_for(const KeyBytes& key, int* index = nullptr);
    void apply_pending(Bucket& b, Instant now);
    void place(Bucket& b, RoutingEntry e);  // into its status group, at the group's end
    void touched(const Bucket& b);          // keeps the bucket's bits in step with it
    Outcome update_in(Bucket& b, const KeyBytes& key, const PeerId& peer, const std::optional<Multiaddr>& addr,
                      NodeStatus status, Instant now);

    PeerId local_;
    KeyBytes local_key_;
    size_t k_;
    std::chrono::milliseconds pending_timeout_;
    std::array<Bucket, 256> buckets_;
    // Bit i set when bucket i has entries; word 3 holds buckets 192 to 255.
    std::array<uint64_t, 4> non_empty_{};
    std::array<uint64_t, 4> with_pending_{};  // the same for buckets with a pending entry
};

}  // namespace mw_p2p::kad
