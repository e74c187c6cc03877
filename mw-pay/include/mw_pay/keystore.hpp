#pragma once
// The wallet key store: one secp256k1 account key in a small JSON file, encrypted with
// ChaCha20-Poly1305 under a PBKDF2-HMAC-SHA256 key from a password. Also the account address of
// a key, Keccak-256, and the password-based key derivation of the repository secrets store.
// Passwords are byte strings (any bytes, not necessarily text). All calls are blocking and
// keep no state.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace mw_compute::keystore {

using Hash = std::array<uint8_t, 32>;

inline constexpr uint32_t kIterations = 210'000;

// A 32-byte secret that is overwritten with zeros when it goes away.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(std::span<const uint8_t, 32> bytes);
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey();

    std::span<const uint8_t, 32> bytes() const { return bytes_; }
    std::span<uint8_t, 32> mutable_bytes() { return bytes_; }
    void wipe();

private:
    std::array<uint8_t, 32> bytes_{};
};

// The file's record, keys in the order they are written.
struct KeystoreCrypto {
    std::string cipher;
    std::string kdf;
    uint32_t iterations = 0;
    std::string salt;        // hex
    std::string nonce;       // hex
    std::string ciphertext;  // hex: the encrypted key followed by the 16-byte tag
};
struct KeystoreFile {
    std::string address;
    KeystoreCrypto crypto;

    // Two-space indentation, no final newline.
    std::string to_json() const;
    // Both keys and all six keys of `crypto` are required; other keys are ignored.
    static std::expected<KeystoreFile, std::string> from_json(std::string_view text);
};

// Keccak-256 as the EVM uses it (the original padding, not SHA3-256's).
Hash keccak256(std::span<const uint8_t> data);

// Not zero and below the group order.
bool valid_secret_key(std::span<const uint8_t, 32> secret);

// "0x" and 40 lower-case hex digits: the last 20 bytes of the Keccak-256 of the uncompressed
// public key without its prefix byte. Fails with "invalid secret key: {}".
std::expected<std::string, std::string> eth_address_of_secret(std::span<const uint8_t, 32> secret);

// Writes a new key store (mode 0600, missing folders created) under a fresh salt and nonce,
// replacing any file at `path`. The address is stored lower-cased.
std::expected<void, std::string> create_keystore(const std::filesystem::path& path, std::span<const uint8_t, 32> secret,
                                                 std::string_view password, std::string_view address);

// Reads and decrypts a key store; the stored address is not looked at. A wrong password and a
// damaged file both give "bad password or corrupt keystore".
std::expected<SecretKey, std::string> unlock_keystore(const std::filesystem::path& path, std::string_view password);

// The stored address, exactly as written in the file.
std::expected<std::string, std::string> keystore_address(const std::filesystem::path& path);

// Moves to a new account: checks the old key store, draws a new key and writes it to `new_path`,
// which must not exist. Returns (old stored address, new address); the old file is untouched.
std::expected<std::pair<std::string, std::string>, std::string> rotate_keystore(const std::filesystem::path& old_path,
                                                                                std::string_view old_password,
                                                                                const std::filesystem::path& new_path,
                                                                                std::string_view new_password);

// PBKDF2-HMAC-SHA256 with 210,000 iterations, 32 bytes.
std::expected<Hash, std::string> derive_passphrase_key(std::string_view passphrase, std::span<const uint8_t> salt);

}  // namespace mw_compute::keystore
