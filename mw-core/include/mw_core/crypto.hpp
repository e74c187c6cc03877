#pragma once
// Small wrappers over the crypto library for the digests and randomness the records use.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mw_core::crypto {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::span<const uint8_t> data);
Digest sha256(std::string_view data);

// Incremental SHA-256 for payloads built from several parts.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256& update(std::span<const uint8_t> data);
    Sha256& update(std::string_view data);
    Digest finish();

private:
    alignas(16) unsigned char state_[128];
};

// HMAC-SHA256 of `message` under a key of any length.
Digest hmac_sha256(std::string_view key, std::string_view message);

void random_bytes(std::span<uint8_t> out);

// `len` characters drawn uniformly from [A-Za-z0-9].
std::string random_alphanumeric(size_t len);

// A random (version 4) UUID in its hyphenated lower-case text form.
std::string uuid_v4();

// Bytes of a text, for building signed payloads.
inline std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace mw_core::crypto
