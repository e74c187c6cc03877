/*
 * Finds, checks and caches a nonce whose SHA-256 digest, taken over a fixed tag, a peer id and the
 * nonce, starts with enough zero bits. offer_pow_nonce_with_target ties the parts together: it
 * tries the cache file, hashes the nonce found there again, and mines from 0 and saves the result
 * when that nonce does not serve. Mining and checking both go through PowInput, so they hash the
 * same byte layout. Nothing is kept in memory between calls; only the JSON cache file carries
 * over.
 */
#include "mw_core/pow.hpp"

#include <sodium.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "mw_core/fs.hpp"
#include "mw_core/json.hpp"
#include "mw_core/utf8.hpp"
#include "mw_core/record_json.hpp"

namespace mw_core::json {
template <>
struct Codec<identity::PowCache> {
    static std::expected<identity::PowCache, JsonError> read(const Json& v) {
        MW_TRY(r, RecordReader::of(v, "PowCache", 3));
        MW_TRY(peer_id, r.req<PeerId>("peer_id"));
        MW_TRY(nonce, r.req<uint64_t>("nonce"));
        MW_TRY(bits, r.req<uint8_t>("bits"));
        return identity::PowCache{peer_id, nonce, bits};
    }
    static Json write(const identity::PowCache& c) {
        Json o = Json::object();
        o["peer_id"] = Codec<PeerId>::write(c.peer_id);
        o["nonce"] = c.nonce;
        o["bits"] = c.bits;
        return o;
    }
};
}  // namespace mw_core::json

namespace mw_core::identity {

namespace {
constexpr std::string_view kPowTag = "marrowfen:pow:";
// Tag, peer id and nonce make 54 bytes, which puts the nonce at offset 14 + 32 = 46. hash() uses
// that 46 as a plain number, so a tag of another length means changing both.
constexpr size_t kPowInputLen = 14 + 32 + 8;
static_assert(kPowTag.size() == 14);

// The hashed input; only the 8 nonce bytes change between candidates, and the 54 bytes with
// SHA-256's padding fit one block, so each candidate costs one compression.
struct PowInput {
    std::array<uint8_t, kPowInputLen> bytes{};
    explicit PowInput(const PeerId& peer) {
        std::memcpy(bytes.data(), kPowTag.data(), kPowTag.size());
        std::memcpy(bytes.data() + kPowTag.size(), peer.bytes().data(), 32);
    }
    std::array<uint8_t, 32> hash(uint64_t nonce) {
        // Little-endian on every host: nonce 258 (0x0102) puts 02 at byte 46 and 01 at byte 47.
        // All eight bytes are rewritten, so nothing of the previous candidate remains.
        for (int i = 0; i < 8; ++i) bytes[46 + i] = static_cast<uint8_t>(nonce >> (8 * i));
        std::array<uint8_t, 32> d;
        crypto_hash_sha256(d.data(), bytes.data(), bytes.size());
        return d;
    }
};
}  // namespace

std::string PowError::message() const { return fmt::format("no proof-of-work nonce reaches {} bits", target_); }

std::array<uint8_t, 32> pow_hash(const PeerId& peer, uint64_t nonce) { return PowInput(peer).hash(nonce); }

// Whole zero bytes count 8 each and the first nonzero byte ends the count: a digest starting 00 1f
// gives 8 + 3 = 11. An all-zero digest gives 256.
uint32_t leading_zero_bits(const std::array<uint8_t, 32>& digest) {
    uint32_t n = 0;
    for (uint8_t b : digest) {
        if (b != 0) return n + static_cast<uint32_t>(std::countl_zero(b));
        n += 8;
    }
    return n;
}

uint32_t pow_bits(const PeerId& peer, uint64_t nonce) { return leading_zero_bits(pow_hash(peer, nonce)); }

// Tries nonces upward from `first`; a target of 0 accepts `first` itself, and each further bit
// doubles the expected number of hashes.
std::expected<uint64_t, PowError> mine_pow_from(const PeerId& peer, uint8_t target, uint64_t first) {
    PowInput input(peer);
    for (uint64_t nonce = first;; ++nonce) {
        if (leading_zero_bits(input.hash(nonce)) >= target) return nonce;
        // The last nonce failed too: stop instead of wrapping around to 0 and searching forever.
        if (nonce == std::numeric_limits<uint64_t>::max()) return std::unexpected(PowError::nonce_space_exhausted(target));
    }
}

std::expected<uint64_t, PowError> mine_pow(const PeerId& peer, uint8_t target) { return mine_pow_from(peer, target, 0); }

std::filesystem::path pow_path_for(const std::filesystem::path& path) {
    std::string s = path.string();
    // "dir/" names the component "dir", as in "dir.pow".
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    std::filesystem::path p(s);
    auto name = p.filename();
    // Names with no component to rename come back unchanged. Otherwise only the last extension is
    // replaced: "a/id.key" gives "a/id.pow".
    if (name.empty() || name == "." || name == ".." || name == "/") return path;
    return p.replace_extension("pow");
}

std::filesystem::path offer_pow_path() {
    if (const char* v = std::getenv("MARROWFEN_POW_PATH"); v && utf8::is_valid(v)) return std::filesystem::path(v);
    return pow_path_for(default_key_path());
}

// Every failure, from an empty path to a malformed record, looks the same to the caller: no cache,
// so it mines.
std::optional<PowCache> load_pow(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    auto text = fs::read_file(path);
    if (!text) return std::nullopt;
    auto cache = json::read_record_text<PowCache>(*text);
    if (!cache) return std::nullopt;
    return *cache;
}

std::expected<void, std::error_code> save_pow(const std::filesystem::path& path, const PeerId& peer, uint64_t nonce,
                                              uint8_t bits) {
    if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    auto text = json::dump(json::write(PowCache{peer, nonce, bits}));
    return fs::write_atomic(path, text, {.mode = 0644, .create_parents = true});
}

std::expected<uint64_t, PowError> offer_pow_nonce_with_target(const PeerId& peer, uint8_t target) {
    uint8_t t = target < kMinPowBits ? kMinPowBits : target;
    auto path = offer_pow_path();
    // A cache made for more bits also serves a lower target: with t = 18, a record of 20 bits is
    // used, one of 16 is not. The record's own claim is not enough, so the nonce is hashed again,
    // last because the other tests cost less.
    if (auto cache = load_pow(path);
        cache && cache->bits >= t && cache->peer_id == peer && pow_bits(peer, cache->nonce) >= cache->bits)
        return cache->nonce;
    auto nonce = mine_pow(peer, t);
    if (!nonce) return nonce;
    // A cache that cannot be written only means mining again next time.
    (void)save_pow(path, peer, *nonce, t);
    return *nonce;
}

}  // namespace mw_core::identity
