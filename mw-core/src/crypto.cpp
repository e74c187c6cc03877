/*
 * Wraps libsodium for SHA-256, HMAC-SHA-256 and random values. Hashing works in one call or
 * piecewise through Sha256, which is set up on construction, fed by update and closed by finish.
 * The HMAC and random functions first pass through ensure_sodium, and uuid_v4 draws its bytes from
 * random_bytes.
 */
#include "mw_core/crypto.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace mw_core::crypto {

namespace {
struct SodiumInit {
    SodiumInit() {
        if (sodium_init() < 0) std::abort();
    }
};
// The function-local static runs sodium_init once, even with several threads arriving together. A
// negative result ends the process; 1 only means it was already initialised.
void ensure_sodium() { static SodiumInit once; }
}  // namespace

// The hash state is kept in the raw buffer state_, so the build stops if the library's struct
// outgrows 128 bytes.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

Digest sha256(std::span<const uint8_t> data) {
    Digest d;
    crypto_hash_sha256(d.data(), data.data(), data.size());
    return d;
}

Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

Sha256::Sha256() { crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_)); }
Sha256::~Sha256() { sodium_memzero(state_, sizeof state_); }

Sha256& Sha256::update(std::span<const uint8_t> data) {
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), data.data(), data.size());
    return *this;
}
Sha256& Sha256::update(std::string_view data) { return update(as_bytes(data)); }

// Closes the state without starting a new one, so use a fresh object for the next digest.
Digest Sha256::finish() {
    Digest d;
    crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), d.data());
    return d;
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
    ensure_sodium();
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    Digest out{};
    crypto_auth_hmacsha256_final(&st, out.data());
    sodium_memzero(&st, sizeof st);
    return out;
}

void random_bytes(std::span<uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

std::string random_alphanumeric(size_t len) {
    ensure_sodium();
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(len, '\0');
    // The bound is 62, leaving out the terminating zero, and randombytes_uniform avoids the bias
    // of a plain remainder.
    for (auto& c : out) c = alphabet[randombytes_uniform(sizeof alphabet - 1)];
    return out;
}

std::string uuid_v4() {
    uint8_t b[16];
    random_bytes(b);
    // These two lines set the version and variant bits: 0xFF becomes 0x4F in byte 6 and 0xBF in
    // byte 8.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0xF]);
    }
    return out;
}

}  // namespace mw_core::crypto
