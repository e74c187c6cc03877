/*
 * Keeps secp256k1 secret keys in password-protected JSON files and supplies the Keccak-256 and
 * address functions that go with them. PBKDF2 stretches a password into a cipher key, which seals
 * the 32-byte secret with ChaCha20-Poly1305; unlocking repeats the derivation with the salt and
 * iteration count found in the file. Rotation ties the parts together: it opens the old file,
 * checks its address, draws a fresh key and writes that to a new path. The secp256k1 calls share
 * one context built on first use, and decrypted secrets are held in a type that wipes itself.
 */
#include "mw_pay/keystore.hpp"

#include <nettle/sha3.h>
#include <openssl/evp.h>
#include <secp256k1.h>
#include <sodium.h>

#include <climits>
#include <cstring>
#include <memory>
#include <system_error>

#include "keystore_secp.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/json.hpp"
#include "mw_core/utf8.hpp"

namespace mw_compute::keystore {
namespace {

constexpr std::string_view kCipher = "chacha20poly1305";
constexpr std::string_view kKdf = "pbkdf2-sha256";
// One message covers a wrong password, wrong field lengths and a failed tag, so the caller is not
// told which it was.
constexpr std::string_view kBadPassword = "bad password or corrupt keystore";
constexpr size_t kNonceLen = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagLen = crypto_aead_chacha20poly1305_ietf_ABYTES;
// A random 32-byte value is refused only when it is zero or not below the curve order, so even a
// second draw is very unlikely. The limit keeps a broken random source from looping forever.
constexpr int kMaxKeyDraws = 8;

static_assert(kNonceLen == 12 && kTagLen == 16);

// The derived cipher key, wiped on every way out.
struct CipherKey {
    Hash bytes{};
    ~CipherKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// False for zero iterations and for sizes that OpenSSL's int parameters cannot hold; the iteration
// count may come straight from a file. Callers must check the result before they use out.
bool pbkdf2(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations, Hash& out) {
    if (iterations == 0 || iterations > static_cast<uint32_t>(INT_MAX) || password.size() > INT_MAX ||
        salt.size() > INT_MAX)
        return false;
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(out.size()), out.data()) == 1;
}

std::expected<KeystoreFile, std::string> read_keystore(const std::filesystem::path& path) {
    auto text = mw_core::fs::read_file(path);
    if (!text) return std::unexpected(mw_core::fs::describe(text.error()));
    return KeystoreFile::from_json(*text);
}

std::expected<KeystoreFile, mw_core::json::JsonError> keystore_from_json(const mw_core::json::Json& v) {
    MW_TRY(top, mw_core::json::ObjectReader::of(v, "KeystoreFile"));
    MW_TRY(address, top.req<std::string>("address"));
    auto crypto_it = v.find("crypto");
    if (crypto_it == v.end()) return std::unexpected(mw_core::json::JsonError{"missing field `crypto`"});
    auto in_crypto = [](mw_core::json::JsonError e) { return mw_core::json::nested(std::move(e), "crypto"); };
    auto c = mw_core::json::ObjectReader::of(*crypto_it, "KeystoreCrypto");
    if (!c) return std::unexpected(in_crypto(c.error()));
    KeystoreFile out{.address = std::move(address), .crypto = {}};
    // A value of the wrong kind names its key; a missing key names itself already.
    auto field = [&]<class T>(std::string_view key, T& into) -> std::expected<void, mw_core::json::JsonError> {
        auto x = c->req<T>(key);
        if (!x) {
            // Iterations given as text are reported under both iterations and crypto; with
            // iterations absent, only crypto is added around the reader's own message.
            auto e = c->has(key) ? mw_core::json::nested(x.error(), std::string(key)) : x.error();
            return std::unexpected(in_crypto(std::move(e)));
        }
        into = std::move(*x);
        return {};
    };
    auto text = [&](std::string_view key, std::string& into) { return field(key, into); };
    if (auto r = text("cipher", out.crypto.cipher); !r) return std::unexpected(r.error());
    if (auto r = text("kdf", out.crypto.kdf); !r) return std::unexpected(r.error());
    if (auto r = field("iterations", out.crypto.iterations); !r) return std::unexpected(r.error());
    for (auto [key, into] : {std::pair{"salt", &out.crypto.salt}, std::pair{"nonce", &out.crypto.nonce},
                             std::pair{"ciphertext", &out.crypto.ciphertext}})
        if (auto r = text(key, *into); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace

namespace detail {

// Built on first use and shared from then on; C++ lets only one thread run the initializer while
// others wait. Later callers get it as const, which libsecp256k1 allows several threads to use at
// once.
const secp256k1_context* secp_context() {
    static const std::unique_ptr<secp256k1_context, void (*)(secp256k1_context*)> ctx = [] {
        std::unique_ptr<secp256k1_context, void (*)(secp256k1_context*)> c(
            secp256k1_context_create(SECP256K1_CONTEXT_NONE), secp256k1_context_destroy);
        // Blinds the signing computations against side channels.
        std::array<uint8_t, 32> seed{};
        mw_core::crypto::random_bytes(seed);
        // Without blinding the context still signs correctly, only less shielded.
        [[maybe_unused]] int blinded = secp256k1_context_randomize(c.get(), seed.data());
        sodium_memzero(seed.data(), seed.size());
        return c;
    }();
    return ctx.get();
}

}  // namespace detail

SecretKey::SecretKey(std::span<const uint8_t, 32> bytes) { std::memcpy(bytes_.data(), bytes.data(), bytes_.size()); }
SecretKey::~SecretKey() { wipe(); }
// sodium_memzero is not optimised away as a plain memset of a dying object may be. Besides the
// destructor, rotate_keystore calls this to end a key's life early.
void SecretKey::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

// The key names and nesting must match what keystore_from_json asks for, or a file written here
// could not be read back.
std::string KeystoreFile::to_json() const {
    mw_core::json::Json c = mw_core::json::Json::object();
    c["cipher"] = crypto.cipher;
    c["kdf"] = crypto.kdf;
    c["iterations"] = crypto.iterations;
    c["salt"] = crypto.salt;
    c["nonce"] = crypto.nonce;
    c["ciphertext"] = crypto.ciphertext;
    mw_core::json::Json top = mw_core::json::Json::object();
    top["address"] = address;
    top["crypto"] = std::move(c);
    return top.dump(2);
}

std::expected<KeystoreFile, std::string> KeystoreFile::from_json(std::string_view text) {
    auto doc = mw_core::json::parse_strict(text);
    if (!doc) return std::unexpected(doc.error().with_path());
    auto file = keystore_from_json(*doc);
    if (!file) return std::unexpected(file.error().with_path());
    return std::move(*file);
}

// Runs the sponge by hand on Nettle's bare permutation. Whole 136-byte blocks go in first, then a
// padded last block, even when no data is left for it: 135 bytes of input take one permutation,
// 136 take two.
Hash keccak256(std::span<const uint8_t> data) {
    constexpr size_t kRate = 136;  // 1600 bits less twice the digest
    sha3_state st{};
    auto absorb = [&st](const uint8_t* block) {
        for (size_t i = 0; i < kRate / 8; ++i) {
            uint64_t lane = 0;
            // Lanes are little-endian whatever the host's byte order: the first byte of each eight
            // lands in the low bits.
            for (size_t b = 0; b < 8; ++b) lane |= static_cast<uint64_t>(block[i * 8 + b]) << (8 * b);
            st.a[i] ^= lane;
        }
        sha3_permute(&st);
    };
    size_t off = 0;
    for (; data.size() - off >= kRate; off += kRate) absorb(data.data() + off);
    std::array<uint8_t, kRate> last{};
    std::memcpy(last.data(), data.data() + off, data.size() - off);
    // Keccak's own padding (0x01 ... 0x80); SHA3-256 would put 0x06 first.
    last[data.size() - off] ^= 0x01;
    // XOR rather than assignment, because both marks can meet: with 135 bytes left they fall on
    // the same last byte and make 0x81.
    last[kRate - 1] ^= 0x80;
    absorb(last.data());
    Hash out{};
    // The digest is the first four lanes, read out low byte first to mirror the way they were
    // filled.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(st.a[i / 8] >> (8 * (i % 8)));
    return out;
}

// The valid range runs from 1 to the curve order less one, so not every 32-byte string is a key.
bool valid_secret_key(std::span<const uint8_t, 32> secret) {
    return secp256k1_ec_seckey_verify(detail::secp_context(), secret.data()) == 1;
}

std::expected<std::string, std::string> eth_address_of_secret(std::span<const uint8_t, 32> secret) {
    secp256k1_pubkey pub;
    if (!valid_secret_key(secret) || secp256k1_ec_pubkey_create(detail::secp_context(), &pub, secret.data()) != 1)
        return std::unexpected(std::string("invalid secret key: malformed or out-of-range secret key"));
    std::array<uint8_t, 65> full{};
    size_t len = full.size();
    secp256k1_ec_pubkey_serialize(detail::secp_context(), full.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    // The uncompressed form is a 0x04 tag followed by X and Y. The address hashes just the 64
    // coordinate bytes and keeps the last 20 of the 32 hash bytes, giving 40 hex digits after 0x.
    auto hash = keccak256(std::span<const uint8_t>(full).subspan(1));
    return "0x" + mw_core::hex::encode(std::span<const uint8_t>(hash).subspan(12));
}

// The address is lower-cased and stored but not checked against the secret, so the caller must
// derive it from that same secret, as rotate_keystore does.
std::expected<void, std::string> create_keystore(const std::filesystem::path& path, std::span<const uint8_t, 32> secret,
                                                 std::string_view password, std::string_view address) {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure and repeated calls do no harm.
    if (sodium_init() < 0) return std::unexpected(std::string("encrypt failed: the cipher library did not start"));
    std::array<uint8_t, 32> salt{};
    mw_core::crypto::random_bytes(salt);
    CipherKey key;
    if (!pbkdf2(password, salt, kIterations, key.bytes))
        return std::unexpected(std::string("encrypt failed: key derivation failed"));
    std::array<uint8_t, kNonceLen> nonce{};
    // The cipher must not meet the same key and nonce twice. A new salt already gives each file
    // its own key, and the nonce is drawn afresh as well.
    mw_core::crypto::random_bytes(nonce);
    // Room for the secret and its tag: 48 bytes, stored as 96 hex digits.
    std::array<uint8_t, 32 + kTagLen> sealed{};
    unsigned long long sealed_len = 0;
    // No associated data goes in, so the tag vouches for the sealed secret and not for the address
    // field. EmbeddedSigner::from_keystore and rotate_keystore therefore compare the address
    // themselves.
    if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, secret.data(), secret.size(), nullptr, 0,
                                                  nullptr, nonce.data(), key.bytes.data()) != 0)
        return std::unexpected(std::string("encrypt failed: encryption error"));
    KeystoreFile file{.address = mw_core::utf8::to_lower(address),
                      .crypto = {.cipher = std::string(kCipher),
                                 .kdf = std::string(kKdf),
                                 .iterations = kIterations,
                                 .salt = mw_core::hex::encode(salt),
                                 .nonce = mw_core::hex::encode(nonce),
                                 .ciphertext = mw_core::hex::encode(std::span<const uint8_t>(sealed.data(), sealed_len))}};
    // Written whole through a temporary file: a failed write never leaves a truncated key store.
    auto written = mw_core::fs::write_atomic(path, file.to_json(), {.mode = 0600, .create_parents = true});
    if (!written) return std::unexpected(mw_core::fs::describe(written.error()));
    return {};
}

// Takes salt, nonce and iteration count from the file, so a key store written with another count
// than kIterations still opens. It does not compare the stored address with the key.
std::expected<SecretKey, std::string> unlock_keystore(const std::filesystem::path& path, std::string_view password) {
    auto file = read_keystore(path);
    if (!file) return std::unexpected(file.error());
    const auto& c = file->crypto;
    if (c.cipher != kCipher || c.kdf != kKdf) return std::unexpected(std::string("unsupported keystore crypto"));
    auto salt = mw_core::hex::decode(c.salt);
    if (!salt) return std::unexpected(salt.error());
    auto nonce = mw_core::hex::decode(c.nonce);
    if (!nonce) return std::unexpected(nonce.error());
    auto sealed = mw_core::hex::decode(c.ciphertext);
    if (!sealed) return std::unexpected(sealed.error());
    // Only a 32-byte plaintext can be a key: any other length is refused before it is decrypted.
    if (nonce->size() != kNonceLen || sealed->size() != 32 + kTagLen || sodium_init() < 0)
        return std::unexpected(std::string(kBadPassword));
    CipherKey key;
    if (!pbkdf2(password, *salt, c.iterations, key.bytes)) return std::unexpected(std::string(kBadPassword));
    SecretKey secret;
    unsigned long long len = 0;
    // Decrypts straight into the SecretKey, so there is no second plaintext buffer to wipe, and
    // the failure return clears it through the destructor.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(secret.mutable_bytes().data(), &len, nullptr, sealed->data(),
                                                  sealed->size(), nullptr, 0, nonce->data(), key.bytes.data()) != 0 ||
        len != 32)
        return std::unexpected(std::string(kBadPassword));
    return secret;
}

// Needs no password because the address is stored in the clear. The result is what the file
// claims, not something derived from its key.
std::expected<std::string, std::string> keystore_address(const std::filesystem::path& path) {
    auto file = read_keystore(path);
    if (!file) return std::unexpected(file.error());
    return std::move(file->address);
}

// Nothing is written until the old key has been unlocked and matched to its address. The old file
// is only read, so it still opens with the old password afterwards. The pair holds the old address
// as stored, then the new one.
std::expected<std::pair<std::string, std::string>, std::string> rotate_keystore(const std::filesystem::path& old_path,
                                                                                std::string_view old_password,
                                                                                const std::filesystem::path& new_path,
                                                                                std::string_view new_password) {
    std::error_code ec;
    // A dangling link counts as present too: the new key store is never written over anything.
    if (std::filesystem::symlink_status(new_path, ec).type() != std::filesystem::file_type::not_found && !ec)
        return std::unexpected("refusing to overwrite " + new_path.string());
    auto old_secret = unlock_keystore(old_path, old_password);
    if (!old_secret) return std::unexpected(old_secret.error());
    auto old_address = keystore_address(old_path);
    if (!old_address) return std::unexpected(old_address.error());
    auto computed = eth_address_of_secret(old_secret->bytes());
    // From here on only the derived address is needed, so the old key goes before the checks below
    // can return.
    old_secret->wipe();
    if (!computed) return std::unexpected(computed.error());
    if (mw_core::utf8::to_lower(*old_address) != *computed)
        return std::unexpected(std::string("old keystore address does not match its key"));

    SecretKey fresh;
    bool drawn = false;
    for (int i = 0; i < kMaxKeyDraws && !drawn; ++i) {
        mw_core::crypto::random_bytes(fresh.mutable_bytes());
        drawn = valid_secret_key(fresh.bytes());
    }
    if (!drawn) return std::unexpected(std::string("could not generate a valid secret key"));
    auto new_address = eth_address_of_secret(fresh.bytes());
    if (!new_address) return std::unexpected(new_address.error());
    // The fresh key is wiped on return, which leaves this file as its lasting copy; the new
    // address is therefore handed out only once the write has succeeded.
    if (auto made = create_keystore(new_path, fresh.bytes(), new_password, *new_address); !made)
        return std::unexpected(made.error());
    return std::pair{std::move(*old_address), std::move(*new_address)};
}

// The same passphrase and salt give the same key, so the caller has to keep the salt to derive it
// again. Changing kIterations changes the key too, and unlike a key store, the result does not
// record the count.
std::expected<Hash, std::string> derive_passphrase_key(std::string_view passphrase, std::span<const uint8_t> salt) {
    Hash key{};
    // A failed derivation must never pass for a key: sealing with the zero key would leave the
    // secrets open to anyone.
    if (!pbkdf2(passphrase, salt, kIterations, key)) {
        sodium_memzero(key.data(), key.size());
        return std::unexpected(std::string("key derivation failed"));
    }
    return key;
}

}  // namespace mw_compute::keystore
