/*
 * Checks hashing, address and key derivation against digests computed elsewhere, then runs the key
 * store functions on real files: create, unlock, damage and rotate. Create followed by unlock
 * would still pass if both shared one mistake, so a file made by other code is unlocked too, and
 * it is the base for the damaged ones. The small helpers turn hex and text into the byte types the
 * calls take, and reach the files without going through the key store. The file tests each work in
 * a temporary directory of their own, so they can run in any order.
 */
#include "mw_pay/keystore.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "../../mw-core/tests/test_env.hpp"
#include "evm_vectors.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"

using namespace mw_compute::keystore;
namespace fs = std::filesystem;
namespace v = evm_vectors;

namespace {

// The decode result is dereferenced unchecked, so the argument must be exactly 64 hex digits.
std::array<uint8_t, 32> bytes32(std::string_view hex) { return *mw_core::hex::decode32(hex); }
// A view and no copy: the text has to outlive the span.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string slurp(const fs::path& p) { return *mw_core::fs::read_file(p); }
// The unnamed stream closes at the end of the statement, so the bytes are in the file before the
// next line reads it.
void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
unsigned mode_of(const fs::path& p) {
    // Zeroed first, so a failed stat gives mode 0, which matches none of the expected modes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits; a regular file's 0100600 becomes 0600.
    return st.st_mode & 0777;
}

}  // namespace

// Keccak-256 absorbs 136 bytes at a time. The lengths 135, 136 and 137 leave one byte for the
// padding, call for a whole block of padding, and spill one byte into a second block.
TEST(Keccak256, MatchesTheIndependentDigests) {
    for (const auto& [text, digest] : v::kKeccak) {
        SCOPED_TRACE(text.size());
        EXPECT_EQ(mw_core::hex::encode(keccak256(bytes_of(text))), digest);
    }
}

// A secret must lie between 1 and the group order minus one. The address function and the validity
// check are held to the same range here, so neither can be widened alone.
TEST(EthAddress, OfKnownSecretsAndRefusedSecrets) {
    for (const auto& [secret, address] : v::kAddresses)
        EXPECT_EQ(eth_address_of_secret(bytes32(secret)), address) << secret;
    const char* invalid[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        // the group order, and the largest 32-byte value
        "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    };
    for (const char* secret : invalid) {
        auto a = eth_address_of_secret(bytes32(secret));
        ASSERT_FALSE(a) << secret;
        // Just the prefix is fixed; the detail after it may vary.
        EXPECT_TRUE(a.error().starts_with("invalid secret key: ")) << a.error();
        EXPECT_FALSE(valid_secret_key(bytes32(secret)));
    }
    // One below the order is the largest valid key.
    EXPECT_TRUE(valid_secret_key(bytes32("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140")));
}

TEST(PassphraseKey, MatchesTheIndependentDerivation) {
    std::array<uint8_t, 32> salt{};
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
    // No iteration count is passed, so this match also pins the default of 210000: another default
    // would give a different key.
    EXPECT_EQ(mw_core::hex::encode(derive_passphrase_key("correct horse", salt).value()), v::kPassphraseKey);
}

TEST(PassphraseKey, FailedDerivationIsAnErrorNeverAZeroKey) {
    // PBKDF2 takes at most INT_MAX bytes of passphrase: a longer one fails the derivation. The
    // view is never read past its first byte, since the length is refused first.
    const char one = 'x';
    // The cast comes before the addition because INT_MAX + 1 would overflow as an int.
    const std::string_view too_long(&one, static_cast<size_t>(INT_MAX) + 1);
    std::array<uint8_t, 32> salt{};
    auto key = derive_passphrase_key(too_long, salt);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "key derivation failed");
}

TEST(Keystore, CreatesAFileThatUnlocksOnlyWithItsPassword) {
    mw_test::TempDir tmp;
    auto path = tmp.path() / "wallet" / "deep" / "key.json";
    auto secret = bytes32(v::kSecret);
    // Neither parent directory exists yet, so creating the file has to make both. The address goes
    // in with mixed case and is expected back in lower case below. The password has a non-ASCII
    // letter and a final newline, to show that its bytes are used as they are.
    ASSERT_TRUE(create_keystore(path, secret, "pässword\n", "0x4E7443H1852D7Y61o1q3j8z5592p056568m59e94"));

    EXPECT_EQ(mode_of(path), 0600u);
    std::string text = slurp(path);
    EXPECT_NE(text.back(), '\n');
    // Layout: two-space indentation, keys in their fixed order.
    auto j = nlohmann::ordered_json::parse(text);
    // ordered_json keeps the order of the file, so dumping it again gives the same text only if
    // order and spacing both match. A plain json object would sort the keys and hide a change of
    // order.
    EXPECT_EQ(text, j.dump(2));
    std::vector<std::string> keys;
    for (auto& [k, _] : j["crypto"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cipher", "kdf", "iterations", "salt", "nonce", "ciphertext"}));
    EXPECT_EQ(j.begin().key(), "address");
    EXPECT_EQ(j["address"], v::kAddress);
    EXPECT_EQ(j["crypto"]["cipher"], "chacha20poly1305");
    EXPECT_EQ(j["crypto"]["kdf"], "pbkdf2-sha256");
    EXPECT_EQ(j["crypto"]["iterations"], 210000);
    // Lengths count hex digits: 64 are a 32-byte salt, 24 a 12-byte nonce, and 96 are 48 bytes,
    // the 32-byte key plus the 16-byte tag.
    EXPECT_EQ(j["crypto"]["salt"].get<std::string>().size(), 64u);
    EXPECT_EQ(j["crypto"]["nonce"].get<std::string>().size(), 24u);
    EXPECT_EQ(j["crypto"]["ciphertext"].get<std::string>().size(), 96u);
    // The ciphertext is no copy of the key.
    EXPECT_EQ(text.find(v::kSecret), std::string::npos);

    auto unlocked = unlock_keystore(path, "pässword\n");
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_TRUE(std::ranges::equal(unlocked->bytes(), secret));
    // The first wrong password lacks only the newline, so trimming the input anywhere would make
    // this fail.
    for (std::string_view wrong : {"pässword", ""})
        EXPECT_EQ(unlock_keystore(path, wrong).error(), "bad password or corrupt keystore") << wrong;
    // The address is read without a password.
    EXPECT_EQ(keystore_address(path), v::kAddress);

    // A second key store of the same key draws its own salt and nonce.
    auto other = tmp.path() / "other.json";
    ASSERT_TRUE(create_keystore(other, secret, "pässword\n", v::kAddress));
    auto j2 = nlohmann::json::parse(slurp(other));
    // Key and password are the same in both files, so only fresh random values can make these
    // differ.
    EXPECT_NE(j2["crypto"]["salt"], j["crypto"]["salt"]);
    EXPECT_NE(j2["crypto"]["nonce"], j["crypto"]["nonce"]);
}

TEST(Keystore, EmptyPasswordAndReplacingAWiderFile) {
    mw_test::TempDir tmp;
    auto path = tmp.path() / "key.json";
    spit(path, "old contents");
    ::chmod(path.c_str(), 0644);
    // Creating over an existing file succeeds, unlike rotation, which refuses a taken target. The
    // 0600 below shows that the old file's 0644 is not carried over.
    ASSERT_TRUE(create_keystore(path, bytes32(v::kSecret), "", v::kAddress));
    EXPECT_EQ(mode_of(path), 0600u);
    auto unlocked = unlock_keystore(path, "");
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_TRUE(std::ranges::equal(unlocked->bytes(), bytes32(v::kSecret)));
    // Written through a temporary file that is gone afterwards.
    std::vector<fs::path> entries(fs::directory_iterator(tmp.path()), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{path});
}

TEST(Keystore, UnlocksAnIndependentlyMadeFileWithItsOwnIterationCount) {
    mw_test::TempDir tmp;
    auto path = tmp.path() / "key.json";
    // This file has a 16-byte salt, 1000 iterations and upper-case hex, where created files have
    // 32 bytes and 210000. It unlocks only if these values are taken from the file and not from
    // the defaults.
    spit(path, v::kForeignKeystore);
    auto unlocked = unlock_keystore(path, v::kForeignPassword);
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(mw_core::hex::encode(unlocked->bytes()), v::kSecret);
    EXPECT_EQ(unlock_keystore(path, "hunter2").error(), "bad password or corrupt keystore");
}

TEST(Keystore, RefusesDamagedFiles) {
    mw_test::TempDir tmp;
    auto path = tmp.path() / "key.json";
    struct Case {
        const char* what;
        std::function<void(nlohmann::ordered_json&)> edit;
        std::string error;
    };
    auto set = [](const char* key, nlohmann::ordered_json value) {
        // Captured by copy, because key and value are parameters of the outer lambda and are gone
        // when the edit runs.
        return [=](nlohmann::ordered_json& j) { j["crypto"][key] = value; };
    };
    // Missing fields and numbers out of range name the field, and bad hex gives the decoder's
    // message. Whatever fails at the cipher, wrong lengths included, reads the same as a wrong
    // password. The 32-digit nonce is 16 bytes where 12 are needed, and the 30-digit ciphertext is
    // 15 bytes, less than the tag alone.
    const Case cases[] = {
        {"cipher in another case, no hex read", [](auto& j) { j["crypto"]["cipher"] = "ChaCha20Poly1305"; j["crypto"]["salt"] = "x"; },
         "unsupported keystore crypto"},
        {"another kdf", set("kdf", "scrypt"), "unsupported keystore crypto"},
        {"odd salt", set("salt", "abc"), "Odd number of digits"},
        {"nonce not hex", set("nonce", "zz2222222222222222222222"), "Invalid character 'z' at position 0"},
        {"16-byte nonce", set("nonce", std::string(32, '2')), "bad password or corrupt keystore"},
        {"empty ciphertext", set("ciphertext", ""), "bad password or corrupt keystore"},
        {"short ciphertext", set("ciphertext", std::string(30, 'a')), "bad password or corrupt keystore"},
        {"tag changed",
         [](auto& j) {
             auto& c = j["crypto"]["ciphertext"];
             std::string s = c;
             // The last digit belongs to the tag, which follows the encrypted key. Choosing
             // between two digits makes sure it really changes: here 5 becomes 0.
             s.back() = s.back() == '0' ? '1' : '0';
             c = s;
         },
         "bad password or corrupt keystore"},
        {"salt changed", set("salt", "11111111111111111111111111111112"), "bad password or corrupt keystore"},
        {"missing salt", [](auto& j) { j["crypto"].erase("salt"); }, "crypto: missing field `salt`"},
        {"missing address", [](auto& j) { j.erase("address"); }, "missing field `address`"},
        {"iterations over 32 bits", set("iterations", 4294967296ull),
         "crypto.iterations: invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Parsed anew for each case, so that one case's damage does not reach the next.
        auto j = nlohmann::ordered_json::parse(v::kForeignKeystore);
        c.edit(j);
        spit(path, j.dump());
        auto r = unlock_keystore(path, v::kForeignPassword);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Unknown keys are ignored.
    auto j = nlohmann::ordered_json::parse(v::kForeignKeystore);
    j["version"] = 3;
    j["crypto"]["note"] = "hand-edited";
    spit(path, j.dump());
    EXPECT_TRUE(unlock_keystore(path, v::kForeignPassword));

    EXPECT_EQ(unlock_keystore(tmp.path() / "absent.json", "x").error(), "No such file or directory (os error 2)");
    spit(path, "{not json");
    EXPECT_FALSE(unlock_keystore(path, "x"));
    EXPECT_FALSE(keystore_address(path));
}

TEST(Keystore, RotatesToANewAccountAndLeavesTheOldFile) {
    mw_test::TempDir tmp;
    auto old_path = tmp.path() / "old.json";
    // The stored address in mixed case still matches its key.
    auto j = nlohmann::ordered_json::parse(v::kForeignKeystore);
    j["address"] = "0x4E7443H1852D7Y61o1q3j8z5592p056568m59e94";
    spit(old_path, j.dump(2));
    std::string old_text = slurp(old_path);

    auto new_path = tmp.path() / "next" / "new.json";
    auto r = rotate_keystore(old_path, v::kForeignPassword, new_path, "new secret");
    ASSERT_TRUE(r) << r.error();
    // The old address comes back as the file spells it, not in lower case.
    EXPECT_EQ(r->first, "0x4E7443H1852D7Y61o1q3j8z5592p056568m59e94");
    EXPECT_NE(r->second, v::kAddress);
    EXPECT_EQ(slurp(old_path), old_text);
    EXPECT_EQ(mode_of(new_path), 0600u);
    auto fresh = unlock_keystore(new_path, "new secret");
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(eth_address_of_secret(fresh->bytes()), r->second);
    EXPECT_EQ(keystore_address(new_path), r->second);

    // An existing target is refused before the old key store is even opened.
    auto again = rotate_keystore(old_path, "wrong password", new_path, "x");
    EXPECT_EQ(again.error(), "refusing to overwrite " + new_path.string());
    // The same wrong password with a free target now gives the password error, so the refusal
    // above did come from the target.
    EXPECT_EQ(rotate_keystore(old_path, "wrong password", tmp.path() / "n2.json", "x").error(),
              "bad password or corrupt keystore");

    // A stored address of another key.
    j["address"] = "0x9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f";
    // The file still holds the key of kSecret under the address of kExampleSecret, so it decrypts
    // and only the comparison of addresses can stop the rotation.
    spit(old_path, j.dump(2));
    EXPECT_EQ(rotate_keystore(old_path, v::kForeignPassword, tmp.path() / "n3.json", "x").error(),
              "old keystore address does not match its key");
    // The mismatch is found before anything is written.
    EXPECT_FALSE(fs::exists(tmp.path() / "n3.json"));
}
