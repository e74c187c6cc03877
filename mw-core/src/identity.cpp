/*
 * Keeps an Ed25519 identity as its 32-byte seed, signs and verifies with it, and finds the files
 * that hold the seed and a display name. Loading and generating both end in from_seed, which
 * derives the public key used as the peer id, and signing derives the secret key from the seed
 * again on each call. Signing goes through libsodium, while checking goes through OpenSSL after a
 * curve test on the key done here. File locations come from environment variables first, then the
 * home directory, then the current directory.
 */
#include "mw_core/identity.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <fmt/core.h>

#include "mw_core/crypto.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/utf8.hpp"

namespace mw_core::identity {

std::string IdentityError::message() const {
    switch (kind_) {
        case Kind::ReadError: return "failed to read key file: " + fs::describe(io_);
        case Kind::InvalidKey: return "invalid key data: " + text_;
        case Kind::VerificationFailed: return "signature verification failed";
        case Kind::SerializationError: return "serialization error: " + text_;
    }
    return {};
}

// The {:?} format quotes and escapes text_, so quotes or control characters in it show up as
// escapes, unlike in message().
std::string IdentityError::debug() const {
    switch (kind_) {
        case Kind::ReadError: return fmt::format("ReadError({})", fs::describe(io_));
        case Kind::InvalidKey: return fmt::format("InvalidKey({:?})", text_);
        case Kind::VerificationFailed: return "VerificationFailed";
        case Kind::SerializationError: return fmt::format("SerializationError({:?})", text_);
    }
    return {};
}

// Text that is not hex reports the decoder's reason, and valid hex of another size reports the
// expected 32 bytes. Whether the bytes are a point on the curve is not tested here;
// verify_signature does that.
std::expected<PeerId, IdentityError> PeerId::from_str(std::string_view text) {
    auto bytes = hex::decode(text);
    if (!bytes) return std::unexpected(IdentityError::invalid_key("invalid hex: " + bytes.error()));
    if (bytes->size() != 32) return std::unexpected(IdentityError::invalid_key("expected 32 bytes"));
    Bytes b;
    std::memcpy(b.data(), bytes->data(), 32);
    return PeerId(b);
}

std::string PeerId::to_string() const { return hex::encode(bytes_); }

// Only the first four characters of the hex id, so two peers can share a tag. Compare peer_id
// where identity matters.
std::string PeerName::discriminator() const { return peer_id.to_string().substr(0, 4); }
std::string PeerName::short_tag() const { return name + "#" + discriminator(); }

namespace {
void ensure_sodium_ready() {
    // sodium_init returns 0 the first time, 1 if it has already run and -1 on failure, hence the
    // >= 0. The static makes it run once, even when several threads arrive together.
    static const bool ok = sodium_init() >= 0;
    if (!ok) {
        std::fputs("signature operation failed\n", stderr);
        std::abort();
    }
}
}  // namespace

Identity Identity::from_seed(const Seed& seed) {
    ensure_sodium_ready();
    Identity id;
    id.seed_ = seed;
    PeerId::Bytes pk;
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
    // The secret key can be derived from the seed at any time, so only the seed is kept.
    // sodium_memzero is used because a plain memset on a buffer about to go out of scope may be
    // optimised away.
    sodium_memzero(sk, sizeof sk);
    id.peer_id_ = PeerId(pk);
    return id;
}

Identity Identity::generate() {
    Seed seed;
    crypto::random_bytes(seed);
    return from_seed(seed);
}

std::expected<Identity, IdentityError> Identity::load(const std::filesystem::path& path) {
    // Bounded: a key is 32 bytes, whatever size the file claims or a device keeps giving.
    auto data = fs::read_file(path, 32);
    // The file is longer than the limit, so its size is asked for separately, just for the
    // message. If that query fails, ec is set and the text says "got more" instead of a number.
    if (!data && data.error() == std::errc::file_too_large) {
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        return std::unexpected(IdentityError::invalid_key(
            ec ? std::string("key file should be 32 bytes, got more") : fmt::format("key file should be 32 bytes, got {}", size)));
    }
    if (!data) return std::unexpected(IdentityError::read_error(data.error()));
    // The read limit catches only longer files. Shorter ones, an empty file included, are refused
    // here.
    if (data->size() != 32)
        return std::unexpected(IdentityError::invalid_key(fmt::format("key file should be 32 bytes, got {}", data->size())));
    Seed seed;
    std::memcpy(seed.data(), data->data(), 32);
    sodium_memzero(data->data(), data->size());
    return from_seed(seed);
}

std::expected<void, std::error_code> Identity::save(const std::filesystem::path& path) const {
    // Writes the raw 32 seed bytes, the exact form load expects. Mode 0600 keeps the secret
    // readable by the owner alone.
    return fs::write_atomic(path, std::span<const uint8_t>(seed_), {.mode = 0600, .create_parents = true});
}

Identity::Signature Identity::sign(std::span<const uint8_t> message) const {
    ensure_sodium_ready();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed_.data());
    Signature sig;
    int rc = crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
    // Wiped before rc is looked at, so the key is also gone on the abort path.
    sodium_memzero(sk, sizeof sk);
    if (rc != 0) {
        std::fputs("signature operation failed\n", stderr);
        std::abort();
    }
    return sig;
}

Identity::Signature Identity::sign(std::string_view message) const { return sign(crypto::as_bytes(message)); }

namespace {
struct BnCtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Whether 32 bytes decode to a point on the Edwards curve: with y the low 255 bits, the
// ratio (y^2 - 1) / (d*y^2 + 1) must have a square root mod p. Small-order points pass.
bool decompresses(const PeerId::Bytes& key) {
    std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
    uint8_t be[32];
    // The key is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed: key[31]
    // lands in be[0].
    for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
    // The top bit holds the sign of x and is not part of y.
    be[0] &= 0x7F;
    Bn p(BN_new()), y(BN_bin2bn(be, 32, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()),
        x2(BN_new()), one(BN_new());
    BN_set_word(one.get(), 1);
    // p = 2^255 - 19
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = -121665 / 121666 mod p
    BN_set_word(t.get(), 121666);
    Bn inv(BN_mod_inverse(nullptr, t.get(), p.get(), ctx.get()));
    BN_set_word(d.get(), 121665);
    BN_mod_mul(d.get(), d.get(), inv.get(), p.get(), ctx.get());
    // Negates the quotient by subtracting it from p, which gives the minus sign in d.
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
    // 255 bits can hold values from p upwards, so y is reduced first: an encoded p + 1 is handled
    // as y = 1.
    BN_mod(y.get(), y.get(), p.get(), ctx.get());
    // From here t holds y^2, u the numerator y^2 - 1 and v the denominator d*y^2 + 1.
    BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    if (BN_is_zero(v.get())) return false;
    Bn vinv(BN_mod_inverse(nullptr, v.get(), p.get(), ctx.get()));
    if (!vinv) return false;
    BN_mod_mul(x2.get(), u.get(), vinv.get(), p.get(), ctx.get());
    // When y is 1 or p - 1 the numerator is zero, so x is 0 and no root has to be searched for.
    if (BN_is_zero(x2.get())) return true;
    Bn x(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
    if (!x) {
        // A value without a square root leaves an entry in OpenSSL's per-thread error queue. It is
        // an ordinary answer here, so it is cleared and cannot be taken for the failure of a later
        // call.
        ERR_clear_error();
        return false;
    }
    Bn chk(BN_new());
    BN_mod_sqr(chk.get(), x.get(), p.get(), ctx.get());
    return BN_cmp(chk.get(), x2.get()) == 0;
}
}  // namespace

std::expected<void, IdentityError> verify_signature(const PeerId& key, std::span<const uint8_t> message,
                                                    std::span<const uint8_t> signature) {
    // The key is tested before the signature length, so when both are bad the key error is the one
    // reported.
    if (!decompresses(key.bytes()))
        return std::unexpected(IdentityError::invalid_key("invalid public key: cannot decompress Edwards point"));
    if (signature.size() != 64)
        return std::unexpected(IdentityError::invalid_key(
            fmt::format("invalid signature: signature must be 64 bytes, got {}", signature.size())));
    // OpenSSL's Ed25519 check is the plain RFC 8032 one: S < L is required, small-order keys pass.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes().data(), 32);
    if (!pkey) return std::unexpected(IdentityError::invalid_key("invalid public key: rejected by the Ed25519 library"));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the whole message goes in with one
    // call. The result is compared with 1 because failures may be 0 or negative; all of them end
    // as verification_failed.
    int ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
             EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) return std::unexpected(IdentityError::verification_failed());
    return {};
}

namespace {
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool is_space_cp(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range ends at 0x200A: the zero-width space 0x200B is not counted as whitespace.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Gives the length a lead byte announces. A continuation byte or a byte from 0xF8 up gives 1,
// which decode_at then refuses because it is not below 0x80.
size_t seq_len(uint8_t c) {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
}

// The scalar encoded in s[i, i + len), or nothing when those bytes are not one well-formed
// sequence (stray continuation bytes, an overlong form): such bytes are never whitespace.
std::optional<char32_t> decode_at(std::string_view s, size_t i, size_t len) {
    if (len == 0 || len > 4 || i + len > s.size()) return std::nullopt;
    auto c = static_cast<uint8_t>(s[i]);
    if (seq_len(c) != len) return std::nullopt;
    if (len == 1) return c < 0x80 ? std::optional<char32_t>(c) : std::nullopt;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E3 80 80 it leaves 3, and two shifts by six make 0x3000, a space.
    char32_t cp = c & (0xFFu >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
        auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest scalar allowed for each length, indexed by len. C0 A0 would decode to 0x20, but
    // that is below 0x80, so the overlong space is refused.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

bool space_at(std::string_view s, size_t i, size_t len) {
    auto cp = decode_at(s, i, len);
    return cp && is_space_cp(*cp);
}
}  // namespace

std::string trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t len = seq_len(static_cast<uint8_t>(s[b]));
        if (!space_at(s, b, len)) break;
        b += len;
    }
    size_t e = s.size();
    while (e > b) {
        // A sequence holds at most three continuation bytes after its lead byte.
        size_t start = e - 1;
        while (start > b && e - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
        // The bytes from start to e must be exactly one sequence. For "a", a space and a stray
        // 0x80, start stops at the space with length 2, decode_at refuses it, and nothing is
        // trimmed.
        if (!space_at(s, start, e - start)) break;
        e = start;
    }
    return std::string(s.substr(b, e - b));
}

namespace {
// HOME unset (services, su -): the account's home from the password database.
std::optional<std::string> passwd_home() {
    // sysconf returns -1 when it has no size to suggest, and 4096 is used then.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    for (;;) {
        struct passwd pw{};
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats.
        // Starting from 4096, growth stops at 1 MiB, after which ERANGE counts as failure.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
        // pw_dir points into buf, so the text is copied out before buf is freed.
        return std::string(found->pw_dir);
    }
}

std::optional<std::filesystem::path> home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
    if (auto h = passwd_home()) return std::filesystem::path(*h);
    return std::nullopt;
}
}  // namespace

std::filesystem::path config_base_dir() {
    // An empty or relative XDG_CONFIG_HOME is treated as unset, so the result does not hang on the
    // working directory unless no home is found either.
    if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && std::filesystem::path(*x).is_absolute()) return *x;
    if (auto h = home_dir()) return *h / ".config";
    return ".";
}

std::filesystem::path default_key_path() { return config_base_dir() / "marrowfen" / "identity.key"; }
std::filesystem::path default_name_path() { return config_base_dir() / "marrowfen" / "display_name"; }

std::filesystem::path identity_key_path() {
    // A value of nothing but whitespace falls through to the default path.
    if (auto v = env("MARROWFEN_IDENTITY")) {
        auto t = trim(*v);
        if (!t.empty()) return t;
    }
    return default_key_path();
}

// A missing file, invalid UTF-8 and a blank name all give nullopt, so the caller cannot tell them
// apart.
std::optional<std::string> load_display_name() {
    auto data = fs::read_file(default_name_path());
    if (!data || !utf8::is_valid(*data)) return std::nullopt;
    auto t = trim(*data);
    if (t.empty()) return std::nullopt;
    return t;
}

std::expected<void, std::error_code> save_display_name(std::string_view name) {
    // A blank name is stored as an empty file, which load_display_name reads back as no name.
    return fs::write_atomic(default_name_path(), trim(name), {.mode = 0644, .create_parents = true});
}

std::array<uint8_t, 32> repo_address(const PeerId& owner, std::string_view name) {
    // The name is hashed exactly as given, without trimming or case folding. A change to the tag,
    // the separator or the order would move every repo to another address.
    return crypto::Sha256().update(std::string_view("marrowfen:repo:")).update(owner.as_span()).update(std::string_view(":")).update(name).finish();
}

}  // namespace mw_core::identity
