#pragma once
// Signed compute-offer messages from tests/vectors/offer_vectors.js (Node's own SHA-256 and
// Ed25519). Key A is seed 0..31, key B seed 32..63.
#include <cstdint>
#include <string>
#include <vector>

#include "mw_core/hex.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/protocol.hpp"

namespace offer_vectors {

inline constexpr const char* kKeyA = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
inline constexpr const char* kKeyB = "29acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7";
inline constexpr const char* kAddressA = "e233d8b413a1a58ac5d0f52bca935ca0213edaf4499cf8098f157ccc356c0b27";
// Key A's first nonce scoring exactly 17 bits, and its offer over three chain names.
inline constexpr uint64_t kNonceA17 = 111293;
inline constexpr const char* kSigA17 =
    "4d6c62b87f8c792bfa87a62ac249edff6cf2d5266087cdcb3076bbe958dcc543b0aabfb18d79ad3125117b2f61a473de5baa2292bfa152"
    "06fb2f187ec6fcc406";
// Key B's first nonce scoring exactly 16 bits, and its offer over "lightning".
inline constexpr uint64_t kNonceB16 = 42671;
inline constexpr const char* kSigB16 =
    "abab8f6505b9558aa4fb08b170c0cd35821ec9fc794e6345e5491ff5550862bce1bd9a06db811df26b90729f53ed14684dd6bf94e4df98"
    "4f30a173872768cc0b";

inline mw_core::Identity seed_key(uint8_t start) {
    mw_core::Identity::Seed s;
    for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(start + i);
    return mw_core::Identity::from_seed(s);
}
inline mw_core::Identity key_a() { return seed_key(0); }
inline mw_core::Identity key_b() { return seed_key(32); }

// cpu 8, ram 16384, disk 100000, a GPU, 1000 sats an hour, 2 jobs at once.
inline mw_core::protocol::ComputeOfferMessage message(const mw_core::PeerId& worker, std::vector<std::string> chains,
                                                      uint64_t nonce, const char* sig_hex) {
    return {worker, 8, 16384, 100000, true, 1000, std::move(chains), 2, nonce, *mw_core::hex::decode(sig_hex)};
}
inline mw_core::protocol::ComputeOfferMessage offer_a17() {
    return message(*mw_core::PeerId::from_str(kKeyA), {"lightning", "eth-base", "dogecoin"}, kNonceA17, kSigA17);
}
inline mw_core::protocol::ComputeOfferMessage offer_b16() {
    return message(*mw_core::PeerId::from_str(kKeyB), {"lightning"}, kNonceB16, kSigB16);
}

}  // namespace offer_vectors
