#pragma once
// Positions in the DHT keyspace: SHA-256 of a record key or of a peer id's bytes; the distance of
// two positions is their XOR, compared as a 256-bit big-endian number.
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "mw_p2p/peer_id.hpp"

namespace mw_p2p::kad {

struct Distance {
    std::array<uint8_t, 32> bytes{};
    // Big-endian, eight bytes at a time: the walks' maps compare distances at every step.
    std::strong_ordering operator<=>(const Distance& o) const noexcept {
        for (size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t a, b;
            std::memcpy(&a, bytes.data() + i, 8);
            std::memcpy(&b, o.bytes.data() + i, 8);
            if (a != b) {
                if constexpr (std::endian::native == std::endian::little) return std::byteswap(a) <=> std::byteswap(b);
                return a <=> b;
            }
        }
        return std::strong_ordering::equal;
    }
    bool operator==(const Distance&) const = default;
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
