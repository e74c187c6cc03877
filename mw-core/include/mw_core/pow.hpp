#pragma once
// Proof of work bound to a node's key: a nonce whose hash with the key starts with a number of
// zero bits, mined once per key and target and kept in a small cache file.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "mw_core/identity.hpp"

namespace mw_core::identity {

// An offer's target is never below this.
inline constexpr uint8_t kMinPowBits = 16;
// What `init` mines for a new identity.
inline constexpr uint8_t kInitPowBits = 16;

class PowError {
public:
    enum class Kind { NonceSpaceExhausted };
    static PowError nonce_space_exhausted(uint8_t target) { return PowError(Kind::NonceSpaceExhausted, target); }
    Kind kind() const { return kind_; }
    uint8_t target() const { return target_; }
    // "no proof-of-work nonce reaches {} bits"
    std::string message() const;

private:
    PowError(Kind k, uint8_t t) : kind_(k), target_(t) {}
    Kind kind_;
    uint8_t target_;
};

// SHA-256 of "marrowfen:pow:" || peer (32 bytes) || nonce (u64 little-endian).
std::array<uint8_t, 32> pow_hash(const PeerId& peer, uint64_t nonce);
// Leading zero bits of a digest, from the top bit of byte 0: 0..256.
uint32_t leading_zero_bits(const std::array<uint8_t, 32>& digest);
uint32_t pow_bits(const PeerId& peer, uint64_t nonce);

// The smallest nonce from 0 upward whose score reaches `target` (no floor: 0 gives 0). Runs on
// the calling thread; the expected work is 2^target hashes. Fails only when no 64-bit nonce
// reaches the target.
std::expected<uint64_t, PowError> mine_pow(const PeerId& peer, uint8_t target);
// The same search starting at `first` instead of 0.
std::expected<uint64_t, PowError> mine_pow_from(const PeerId& peer, uint8_t target, uint64_t first);

// The cached proof of work: `bits` is the target the nonce was mined for, not its score.
struct PowCache {
    PeerId peer_id;
    uint64_t nonce = 0;
    uint8_t bits = 0;
    bool operator==(const PowCache&) const = default;
};

// `path` with the extension of its last component replaced by (or given) "pow".
std::filesystem::path pow_path_for(const std::filesystem::path& path);
// The offer's cache: MARROWFEN_POW_PATH as given (even empty), else pow_path_for(default_key_path()).
std::filesystem::path offer_pow_path();

// None when the file is missing, unreadable or does not parse.
std::optional<PowCache> load_pow(const std::filesystem::path& path);
// Writes {"peer_id":..,"nonce":..,"bits":..} as the whole file, creating missing folders.
std::expected<void, std::error_code> save_pow(const std::filesystem::path& path, const PeerId& peer, uint64_t nonce,
                                              uint8_t bits);

// The nonce for the node's compute offer: the target raised to kMinPowBits; a cache that names
// `peer`, was mined for at least that target and whose nonce really reaches its bits is reused
// untouched; otherwise mines and stores the result (a failed store is ignored).
std::expected<uint64_t, PowError> offer_pow_nonce_with_target(const PeerId& peer, uint8_t target);

}  // namespace mw_core::identity
