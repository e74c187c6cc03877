// Varints, peer ids, and the protobuf messages peers send: identify, the Noise handshake payload
// and public keys.
#include <cstdlib>

#include "identify.hpp"
#include "mw_p2p/base58.hpp"
#include "mw_p2p/peer_id.hpp"
#include "mw_p2p/varint.hpp"
#include "noise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    if (auto v = mw_p2p::varint::decode(in)) {
        auto enc = mw_p2p::varint::encode(v->value);
        if (enc.size() != v->len || !std::equal(enc.begin(), enc.end(), data)) std::abort();
    }
    if (auto id = mw_p2p::PeerId::from_bytes(in)) {
        auto back = mw_p2p::PeerId::parse(id->to_base58());
        if (!back || *back != *id) std::abort();
        (void)id->ed25519_key();
    }
    (void)mw_p2p::base58::decode({reinterpret_cast<const char*>(data), size});
    (void)mw_p2p::decode_ed25519_public_key(in);
    (void)mw_p2p::identify::decode(in);
    std::array<uint8_t, 32> static_key{};
    (void)mw_p2p::noise::verify_payload(in, static_key);
    return 0;
}
