/*
 * Hashes bytes with SHA-256 through OpenSSL's EVP calls, either piece by piece with a Stream or at
 * once with digest. A Stream takes its pieces in content order and yields one digest; finish ends
 * it, so no update may follow.
 */
#include "sha.hpp"

#include <openssl/evp.h>

#include <new>

#include "mw_core/hex.hpp"

namespace mw_lfs::sha {

Stream::Stream() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Stream::~Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Stream::update(std::span<const uint8_t> data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Digest Stream::finish() {
    Digest d{};
    unsigned n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
    return d;
}

Digest digest(std::span<const uint8_t> data) {
    Digest d{};
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

std::string to_hex(const Digest& d) { return mw_core::hex::encode(d); }
std::string hex_digest(std::span<const uint8_t> data) { return to_hex(digest(data)); }

}  // namespace mw_lfs::sha
