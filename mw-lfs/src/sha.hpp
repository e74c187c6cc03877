#pragma once
// SHA-256 for blob content: OpenSSL's, which uses the processor's SHA instructions where there
// are any, so that hashing a large file costs little more than reading it.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace mw_lfs::sha {

using Digest = std::array<uint8_t, 32>;

class Stream {
public:
    Stream();
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    void update(std::span<const uint8_t> data);
    Digest finish();

private:
    void* ctx_;
};

Digest digest(std::span<const uint8_t> data);
// Lowercase hex of the digest.
std::string hex_digest(std::span<const uint8_t> data);
std::string to_hex(const Digest& d);

}  // namespace mw_lfs::sha
