// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "services/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../mw-core/tests/test_env.hpp"
#include "mw_core/base64.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"

using namespace marrowfen::secrets;

namespace {

// Computed by tests/vectors/secrets_vectors.py (Python's hashlib, the cryptography package's
// ChaCha20-Poly1305 and its own HChaCha20): seed 01..20, repository "tools", nonce 64..7b,
// salt c8..e7, passphrase "correct horse", map {"API_KEY": "s3cr3t", "Z_TOKEN": "zé"}.
constexpr const char* kV1Key = "3a4785d4316151c57d646c80ea693ebc49d3e22db4f359fba675f3dac49c0d8e";
constexpr const char* kV2Key = "c7be9bf21520d76d649a94e5c8e6612dc38d0128069febc090538167990f5cbc";
constexpr const char* kV1Sealed =
    "0c7252c47264278194b087c9672e33eb1e0ab281e24cc83a02f8bb1574ea9a1a3f5b39809e5ddead4b24fe5f42782dc4f7df18f5db98dfaa"
    "2c15b4d513";
constexpr const char* kV2Sealed =
    "b2997224a9f9da4ed713ab27f8e8d9a9a6a902874b8254222237caa531f05990b10b134f708c8d161651254d08594e92aa5bf73af6fa5d16"
    "376545a3ef";
constexpr const char* kV1File = R"({
  "v": 1,
  "alg": "xchacha20poly1305",
  "nonce": "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7",
  "ciphertext": "DHJSxHJkJ4GUsIfJZy4z6x4KsoHiTMg6Avi7FXTqmho/WzmAnl3erUsk/l9CeC3E998Y9duY36osFbTVEw=="
})";
constexpr const char* kV2File = R"({
  "v": 2,
  "alg": "xchacha20poly1305",
  "kdf": "pbkdf2-sha256",
  "salt": "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=",
  "nonce": "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7",
  "ciphertext": "splyJKn52k7XE6sn+OjZqaapAodLglQiIjfKpTHwWZCxCxNPcIyNFhZRJU0IWU6Sqlv3Ovb6XRY3ZUWj7w=="
})";
const SecretMap kMap = {{"API_KEY", "s3cr3t"}, {"Z_TOKEN", "z\xc3\xa9"}};
constexpr const char* kPass = "correct horse";

std::array<uint8_t, 24> nonce() {
    std::array<uint8_t, 24> n{};
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(100 + i);
    return n;
}

std::vector<uint8_t> salt() {
    std::vector<uint8_t> s;
    for (int i = 200; i < 232; ++i) s.push_back(static_cast<uint8_t>(i));
    return s;
}

mw_core::Identity identity(uint8_t first = 1) {
    mw_core::Identity::Seed seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
    return mw_core::Identity::from_seed(seed);
}

std::string hex(std::span<const uint8_t> b) { return mw_core::hex::encode(b); }

std::string read(const std::filesystem::path& p) { return mw_core::fs::read_file(p).value(); }

void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

nlohmann::ordered_json envelope(const std::filesystem::path& p) { return nlohmann::ordered_json::parse(read(p)); }

struct SecretsStore : ::testing::Test {
    mw_test::TempDir tmp;
    // The node's one order of changes, shared by every store as the daemon's are.
    std::shared_ptr<marrowfen::secrets::SecretChanges> changes = std::make_shared<marrowfen::secrets::SecretChanges>();
    RepoSecretsStore plain = RepoSecretsStore::create(tmp.path(), identity(), changes);
    RepoSecretsStore with_pass(const char* pass = kPass) {
        return RepoSecretsStore::create(tmp.path(), identity(), changes).with_passphrase(pass);
    }
    std::filesystem::path file(const char* repo = "tools") { return tmp.path() / "secrets" / (std::string(repo) + ".json"); }
};

}  // namespace

TEST(SecretsCipher, SealsAndDerivesLikeTheIndependentComputation) {
    auto v2 = derive_passphrase_key(kPass, salt()).value();
    EXPECT_EQ(hex(v2), kV2Key);
    auto v1_sealed = seal_map(kMap, "tools", *mw_core::hex::decode32(kV1Key), nonce());
    ASSERT_TRUE(v1_sealed);
    EXPECT_EQ(hex(*v1_sealed), kV1Sealed);
    auto v2_sealed = seal_map(kMap, "tools", v2, nonce());
    ASSERT_TRUE(v2_sealed);
    EXPECT_EQ(hex(*v2_sealed), kV2Sealed);
    EXPECT_EQ(open_sealed(*v2_sealed, "tools", v2, nonce()), kMap);
    // The repository name is bound in: the same bytes under another name do not open.
    EXPECT_EQ(open_sealed(*v2_sealed, "tool", v2, nonce()), std::nullopt);
    auto n = nonce();
    EXPECT_EQ(open_sealed(*v2_sealed, "tools", v2, std::span<const uint8_t>(n).first(23)), std::nullopt);
}

TEST_F(SecretsStore, ReadsFilesSealedElsewhere) {
    write(file(), kV1File);
    EXPECT_EQ(plain.load("tools"), kMap);
    EXPECT_EQ(read(file()), kV1File);  // nothing to migrate without a passphrase
    write(file(), kV2File);
    EXPECT_EQ(with_pass().load("tools"), kMap);
    EXPECT_EQ(read(file()), kV2File);  // version 2 is never rewritten by a read
    // Without the passphrase, with another, or with the identity key: nothing.
    EXPECT_TRUE(plain.load("tools").empty());
    EXPECT_TRUE(with_pass("wrong").load("tools").empty());
    // A file copied under another repository's name does not open there.
    write(file("other"), kV2File);
    EXPECT_TRUE(with_pass().load("other").empty());
}

TEST_F(SecretsStore, WritesEnvelopesAtModeSixHundred) {
    ASSERT_TRUE(plain.set("tools", "API_KEY", "s3cr3t"));
    auto v1 = envelope(file());
    std::vector<std::string> keys;
    for (auto& [k, _] : v1.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "alg", "nonce", "ciphertext"}));
    EXPECT_EQ(v1["v"], 1);
    EXPECT_EQ(v1["alg"], "xchacha20poly1305");
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(read(file()).back(), '}');
    EXPECT_NE(read(file()).find("\n  \"v\": 1,\n"), std::string::npos);
    // The file opens under the identity-derived key with its nonce and the repository name.
    auto opened = open_sealed(*mw_core::base64::decode(v1["ciphertext"].get<std::string>()), "tools",
                              *mw_core::hex::decode32(kV1Key), *mw_core::base64::decode(v1["nonce"].get<std::string>()));
    EXPECT_EQ(opened, (SecretMap{{"API_KEY", "s3cr3t"}}));

    // A wider existing mode is narrowed; every write draws a new nonce.
    ::chmod(file().c_str(), 0644);
    std::string before = read(file());
    ASSERT_TRUE(plain.set("tools", "API_KEY", "s3cr3t"));
    EXPECT_NE(read(file()), before);
    EXPECT_EQ(mode_of(file()), 0600u);

    // With a passphrase the first read turns the file into version 2 under a fresh salt.
    auto store = with_pass();
    EXPECT_EQ(store.load("tools"), (SecretMap{{"API_KEY", "s3cr3t"}}));
    auto v2 = envelope(file());
    keys.clear();
    for (auto& [k, _] : v2.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "alg", "kdf", "salt", "nonce", "ciphertext"}));
    auto salt2 = *mw_core::base64::decode(v2["salt"].get<std::string>());
    EXPECT_EQ(salt2.size(), 32u);
    opened = open_sealed(*mw_core::base64::decode(v2["ciphertext"].get<std::string>()), "tools",
                         derive_passphrase_key(kPass, salt2).value(), *mw_core::base64::decode(v2["nonce"].get<std::string>()));
    EXPECT_EQ(opened, (SecretMap{{"API_KEY", "s3cr3t"}}));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_TRUE(plain.load("tools").empty());  // and never back
}

TEST_F(SecretsStore, UnsealedMapIsSealedAtFirstRead) {
    write(file(), R"({"B": "2", "A": "1"})");
    EXPECT_EQ(plain.load("tools"), (SecretMap{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(envelope(file())["v"], 1);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(plain.names("tools"), (std::vector<std::string>{"A", "B"}));
}

TEST_F(SecretsStore, SetNamesRemove) {
    EXPECT_TRUE(plain.load("tools").empty());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "secrets"));
    ASSERT_TRUE(plain.set("tools", "b", "1"));
    ASSERT_TRUE(plain.set("tools", "A", "2"));
    ASSERT_TRUE(plain.set("tools", "_x", "3"));
    ASSERT_TRUE(plain.set("tools", "b", "4"));
    EXPECT_EQ(plain.names("tools"), (std::vector<std::string>{"A", "_x", "b"}));
    EXPECT_EQ(plain.load("tools").at("b"), "4");
    std::string exact(kMaxSecretValue, 'v');
    ASSERT_TRUE(plain.set("tools", "BIG", exact));
    EXPECT_EQ(plain.load("tools").at("BIG").size(), kMaxSecretValue);

    std::string before = read(file());
    EXPECT_EQ(plain.remove("tools", "nosuch"), false);
    EXPECT_EQ(read(file()), before);
    for (const char* name : {"A", "_x", "b", "BIG"}) EXPECT_EQ(plain.remove("tools", name), true) << name;
    EXPECT_TRUE(plain.load("tools").empty());
    EXPECT_EQ(envelope(file())["v"], 1);  // the last removal leaves a sealed empty map
}

TEST_F(SecretsStore, Refusals) {
    std::string long_name(128, 'r');
    ASSERT_TRUE(plain.set(long_name, "K", "v"));
    EXPECT_EQ(plain.load(long_name).size(), 1u);
    struct Case {
        std::string repo, name, value, error;
    } cases[] = {
        {std::string(129, 'r'), "K", "v", "bad repo name"},
        {"", "K", "v", "bad repo name"},
        {"a/b", "K", "v", "bad repo name"},
        {"a b", "K", "v", "bad repo name"},
        {"..", "K", "v", ""},  // dots are allowed: the file is "...json" inside the folder
        {"tools", "1K", "v", "bad secret name"},
        {"a/b", "1K", "v", "bad secret name"},  // the secret name is checked first
        {"tools", "", "v", "bad secret name"},
        {"tools", "K-1", "v", "bad secret name"},
        {"tools", "K", "", "secret value is empty"},
        {"tools", "K", std::string(kMaxSecretValue + 1, 'v'), "secret value too large"},
    };
    for (const auto& c : cases) {
        auto r = plain.set(c.repo, c.name, c.value);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.repo;
            continue;
        }
        ASSERT_FALSE(r) << c.repo << " " << c.name;
        EXPECT_EQ(r.error().message, c.error);
        if (c.error == "bad repo name") {
            EXPECT_TRUE(plain.load(c.repo).empty());
            EXPECT_EQ(plain.remove(c.repo, "K").error().message, "bad repo name");
        }
    }
}

TEST_F(SecretsStore, UnreadableFilesGiveNothingAndAreNotReplaced) {
    const char* bad[] = {
        "not json",
        "[1]",
        R"({"v": 3, "alg": "xchacha20poly1305", "nonce": "", "ciphertext": ""})",
        R"({"v": 1, "alg": "aes", "nonce": "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7", "ciphertext": "AAAA"})",
        R"({"v": 1, "alg": "xchacha20poly1305", "nonce": "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7"})",
        R"({"v": 1, "alg": "xchacha20poly1305", "nonce": "ZGVm", "ciphertext": "DHJSxHJkJ4GUsIfJZy4z6x4KsoHiTMg6Avi7FXTqmho/WzmAnl3erUsk/l9CeC3E998Y9duY36osFbTVEw=="})",
        R"({"v": 1, "alg": "xchacha20poly1305", "nonce": "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7", "ciphertext": "DHJSxHJkJ4GUsIfJZy4z6x4KsoHiTMg6Avi7FXTqmho/WzmAnl3erUsk/l9CeC3E998Y9duY36osFbTVEw="})",
        R"({"A": 1})",
    };
    for (const char* text : bad) {
        write(file(), text);
        EXPECT_TRUE(plain.load("tools").empty()) << text;
        EXPECT_TRUE(plain.names("tools").empty()) << text;
        // A change would drop what could not be read: refused, the file stays as it was.
        auto r = plain.set("tools", "K", "v");
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message.find("refusing"), std::string::npos);
        EXPECT_FALSE(plain.remove("tools", "K")) << text;
        EXPECT_EQ(read(file()), text);
    }
    // A version 1 file stops opening once the identity is replaced; version 2 without the
    // passphrase is kept too.
    write(file(), kV1File);
    auto other = RepoSecretsStore::create(tmp.path(), identity(7), changes);
    EXPECT_TRUE(other.load("tools").empty());
    EXPECT_FALSE(other.set("tools", "K", "v"));
    write(file(), kV2File);
    EXPECT_FALSE(plain.set("tools", "K", "v"));
    EXPECT_EQ(read(file()), kV2File);
    ASSERT_TRUE(with_pass().set("tools", "K", "v"));
    EXPECT_EQ(with_pass().names("tools"), (std::vector<std::string>{"API_KEY", "K", "Z_TOKEN"}));
}

TEST_F(SecretsStore, EmptyPassphraseIsNone) {
    ASSERT_TRUE(with_pass("").set("tools", "K", "v"));
    EXPECT_EQ(envelope(file())["v"], 1);
    EXPECT_EQ(plain.load("tools").at("K"), "v");
}

TEST_F(SecretsStore, ChangesAtTheSameTimeAreAllKept) {
    // Each change reads the whole map and writes it back; none may overwrite another's.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            auto store = RepoSecretsStore::create(tmp.path(), identity(), changes);
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.set("tools", "K" + std::to_string(t * 5 + i), "v"));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(plain.names("tools").size(), 40u);
}
#pragma GCC diagnostic pop
