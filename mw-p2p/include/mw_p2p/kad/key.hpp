#pragma once
// Positions in the DHT keyspace: SHA-256 of a record key or of a peer id's bytes; the distance of
// two positions is their XOR, compared as a 256-bit big-endian number.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

#include "mw_p2p/peer_id.hpp"

namespace mw_p2p::kad {

struct Distance {
    std::array<uint8_t, 32> bytes{};
    auto operator<=>(const Distance&) const = default;
    // Index of the bucket a peer at this distance belongs to: 255 minus the number of leading
    // zero bits; none for distance zero (the local key itself).
    std::optional<int> bucket_index() const;
};

struct KeyBytes {
    std::array<uint8_t, 32> bytes{};
    auto operator<=>(const KeyBytes&) const = default;

    static KeyBytes of(std::span<const uint8_t> preimage);
    static KeyBytes of(const PeerId& peer) { return of(peer.bytes()); }

    Distance distance(const KeyBytes& other) const;
};

}  // namespace mw_p2p::kad
