#pragma once
// Building the signed bytes of the records: fields fed in order into one SHA-256, integers
// little-endian at their width, ids as their raw 32 bytes, texts without length or terminator.
#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "mw_core/crypto.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/types.hpp"

namespace mw_core::signing {

class Payload {
public:
    explicit Payload(std::string_view tag) { h_.update(tag); }

    Payload& text(std::string_view s) {
        h_.update(s);
        return *this;
    }
    // A text ended by one zero byte.
    Payload& text0(std::string_view s) { return text(s).zero(); }
    Payload& zero() { return bytes(std::span<const uint8_t>(kZero, 1)); }
    Payload& bytes(std::span<const uint8_t> b) {
        h_.update(b);
        return *this;
    }
    Payload& key(const PeerId& p) { return bytes(p.as_span()); }
    Payload& id(const BlobId& b) { return bytes(b.as_span()); }
    Payload& flag(bool b) {
        uint8_t x = b ? 1 : 0;
        return bytes(std::span<const uint8_t>(&x, 1));
    }
    template <class T>
        requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
    Payload& le(T v) {
        auto u = static_cast<std::make_unsigned_t<T>>(v);
        uint8_t b[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
        return bytes(b);
    }
    Payload& f32(float x) { return le(std::bit_cast<uint32_t>(x)); }
    crypto::Digest finish() { return h_.finish(); }

private:
    static constexpr uint8_t kZero[1] = {0};
    crypto::Sha256 h_;
};

// Whether `signature` is `key`'s over the digest; every failure is false.
inline bool signed_by(const PeerId& key, const crypto::Digest& digest, std::span<const uint8_t> signature) {
    return identity::verify_signature(key, digest, signature).has_value();
}

inline std::vector<uint8_t> sign_digest(const Identity& id, const crypto::Digest& digest) {
    auto sig = id.sign(digest);
    return {sig.begin(), sig.end()};
}

}  // namespace mw_core::signing
