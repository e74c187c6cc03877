#pragma once
// Shared values of the collaboration record tests: a fixed identity and filled peer ids.
#include <cstdint>
#include <span>
#include <string>

#include "mw_core/hex.hpp"
#include "mw_core/identity.hpp"

namespace collab_test {

// The identity of the seed 0x01 repeated, the signer the Node vectors were made with.
inline mw_core::Identity seed_one_identity() {
    mw_core::Identity::Seed seed;
    seed.fill(1);
    return mw_core::Identity::from_seed(seed);
}

inline mw_core::PeerId peer(uint8_t fill) {
    mw_core::PeerId::Bytes b;
    b.fill(fill);
    return mw_core::PeerId(b);
}

inline std::string hex(std::span<const uint8_t> b) { return mw_core::hex::encode(b); }

}  // namespace collab_test
