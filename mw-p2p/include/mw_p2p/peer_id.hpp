#pragma once
// The stack's peer id: a multihash of the protobuf-encoded public key (the identity multihash for
// keys of at most 42 encoded bytes, which covers Ed25519: "12D3KooW..."), written in base58btc.
// This is the transport peer id; the node's own `mw_core::PeerId` is a different value.
#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mw_p2p/p2p_error.hpp"

namespace mw_core::identity { class Identity; }

namespace mw_p2p {

namespace multihash {
inline constexpr uint64_t identity = 0x00;
inline constexpr uint64_t sha2_256 = 0x12;
std::vector<uint8_t> encode(uint64_t code, std::span<const uint8_t> digest);
struct View {
    uint64_t code;
    std::span<const uint8_t> digest;
};
// Checks the code, the length prefix and that nothing follows the digest.
std::optional<View> decode(std::span<const uint8_t> bytes);
}  // namespace multihash

// Protobuf PublicKey { Type = Ed25519, Data = key } of a 32-byte Ed25519 key.
std::vector<uint8_t> encode_ed25519_public_key(std::span<const uint8_t, 32> key);
// The 32-byte key of an encoded Ed25519 PublicKey; nothing for other key types or bad bytes.
std::optional<std::array<uint8_t, 32>> decode_ed25519_public_key(std::span<const uint8_t> encoded);

class PeerId {
public:
    PeerId() = default;
    static PeerId from_ed25519(std::span<const uint8_t, 32> public_key);
    static PeerId from_identity(const mw_core::identity::Identity& id);
    // From multihash bytes (identity or sha2-256 of 32 bytes).
    static Result<PeerId> from_bytes(std::span<const uint8_t> bytes);
    // From base58btc text.
    static Result<PeerId> parse(std::string_view text);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::string to_base58() const;
    // The Ed25519 key when the id embeds one (identity multihash).
    std::optional<std::array<uint8_t, 32>> ed25519_key() const;
    bool empty() const { return bytes_.empty(); }

    // Byte order, shorter first on a common prefix. Spelled out: GCC 12 at -O2 warns without
    // cause inside the vector comparison a defaulted operator would use.
    std::strong_ordering operator<=>(const PeerId& other) const {
        const size_t n = std::min(bytes_.size(), other.bytes_.size());
        if (n != 0) {
            if (const int c = std::memcmp(bytes_.data(), other.bytes_.data(), n); c != 0) return c <=> 0;
        }
        return bytes_.size() <=> other.bytes_.size();
    }
    bool operator==(const PeerId&) const = default;

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace mw_p2p

template <>
struct std::hash<mw_p2p::PeerId> {
    size_t operator()(const mw_p2p::PeerId& p) const noexcept {
        size_t h = 1469598103934665603ull;
        for (uint8_t b : p.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
