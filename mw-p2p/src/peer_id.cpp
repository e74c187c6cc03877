#include "mw_p2p/peer_id.hpp"

#include "keys.pb.h"
#include "mw_core/crypto.hpp"
#include "mw_core/identity.hpp"
#include "mw_p2p/base58.hpp"
#include "mw_p2p/varint.hpp"

namespace mw_p2p {

namespace multihash {

std::vector<uint8_t> encode(uint64_t code, std::span<const uint8_t> digest) {
    std::vector<uint8_t> out;
    varint::append(out, code);
    varint::append(out, digest.size());
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

std::optional<View> decode(std::span<const uint8_t> bytes) {
    auto code = varint::decode(bytes);
    if (!code) return std::nullopt;
    auto rest = bytes.subspan(code->len);
    auto len = varint::decode(rest);
    if (!len) return std::nullopt;
    rest = rest.subspan(len->len);
    if (rest.size() != len->value) return std::nullopt;
    return View{code->value, rest};
}

}  // namespace multihash

std::vector<uint8_t> encode_ed25519_public_key(std::span<const uint8_t, 32> key) {
    pb::PublicKey pk;
    pk.set_type(pb::Ed25519);
    pk.set_data(key.data(), key.size());
    std::string s = pk.SerializeAsString();
    return {s.begin(), s.end()};
}

std::optional<std::array<uint8_t, 32>> decode_ed25519_public_key(std::span<const uint8_t> encoded) {
    pb::PublicKey pk;
    // ParsePartial: the required-field check is ours, without libprotobuf logging about peers' bytes.
    if (!pk.ParsePartialFromArray(encoded.data(), static_cast<int>(encoded.size()))) return std::nullopt;
    if (!pk.has_type() || !pk.has_data() || pk.type() != pb::Ed25519 || pk.data().size() != 32) return std::nullopt;
    std::array<uint8_t, 32> out;
    std::copy(pk.data().begin(), pk.data().end(), out.begin());
    return out;
}

PeerId PeerId::from_ed25519(std::span<const uint8_t, 32> public_key) {
    PeerId id;
    // Keys of at most 42 encoded bytes are inlined with the identity hash.
    auto enc = encode_ed25519_public_key(public_key);
    id.bytes_ = multihash::encode(multihash::identity, enc);
    return id;
}

PeerId PeerId::from_identity(const mw_core::identity::Identity& identity) {
    return from_ed25519(std::span<const uint8_t, 32>(identity.peer_id().bytes()));
}

Result<PeerId> PeerId::from_bytes(std::span<const uint8_t> bytes) {
    auto mh = multihash::decode(bytes);
    if (!mh) return fail(P2pError::Kind::Invalid, "invalid peer id: not a multihash");
    if (mh->code == multihash::identity) {
        if (mh->digest.size() > 42) return fail(P2pError::Kind::Invalid, "invalid peer id: identity digest too long");
    } else if (mh->code == multihash::sha2_256) {
        if (mh->digest.size() != 32) return fail(P2pError::Kind::Invalid, "invalid peer id: bad sha2-256 digest");
    } else {
        return fail(P2pError::Kind::Invalid, "invalid peer id: unsupported multihash code");
    }
    PeerId id;
    id.bytes_.assign(bytes.begin(), bytes.end());
    return id;
}

Result<PeerId> PeerId::parse(std::string_view text) {
    auto bytes = base58::decode(text);
    if (!bytes || text.empty()) return fail(P2pError::Kind::Invalid, "invalid peer id: not base58");
    return from_bytes(*bytes);
}

std::string PeerId::to_base58() const { return base58::encode(bytes_); }

std::optional<std::array<uint8_t, 32>> PeerId::ed25519_key() const {
    auto mh = multihash::decode(bytes_);
    if (!mh || mh->code != multihash::identity) return std::nullopt;
    return decode_ed25519_public_key(mh->digest);
}

}  // namespace mw_p2p
