#include "mw_p2p/kad/key.hpp"

#include <bit>

#include "mw_core/crypto.hpp"

namespace mw_p2p::kad {

std::optional<int> Distance::bucket_index() const {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != 0) return 255 - static_cast<int>(i * 8 + std::countl_zero(bytes[i]));
    }
    return std::nullopt;
}

KeyBytes KeyBytes::of(std::span<const uint8_t> preimage) { return KeyBytes{mw_core::crypto::sha256(preimage)}; }

Distance KeyBytes::distance(const KeyBytes& other) const {
    Distance d;
    for (size_t i = 0; i < bytes.size(); ++i) d.bytes[i] = bytes[i] ^ other.bytes[i];
    return d;
}

}  // namespace mw_p2p::kad
