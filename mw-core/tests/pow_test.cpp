#include "mw_core/pow.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"
#include "test_env.hpp"

using namespace mw_core;
using namespace mw_core::identity;

namespace {
// From tests/vectors/pow_vectors.js (Node's own SHA-256), key of seed 0..31.
constexpr const char* kPeer = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
constexpr const char* kHash0 = "97765ad6266f3e0272941d68f842061594c3416ca2f4efd992bafbb05dcb7cda";
constexpr const char* kHash1 = "dc616e2fc540f7c693e151530e3f0efb47d2be416fe073249e765bfb6c030337";
constexpr const char* kHashMax = "95e0d0ce5c291d73376f16ac71b9010e91c6e5057d0973dcd8b7676cd74f423e";
constexpr uint64_t kNonce8 = 508, kNonce16 = 25628, kNonce18 = 279238, kNonce20 = 486903;

PeerId peer() { return *PeerId::from_str(kPeer); }
PeerId other_peer() {
    Identity::Seed s{};
    s.fill(7);
    return Identity::from_seed(s).peer_id();
}

std::array<uint8_t, 32> digest_starting(std::initializer_list<uint8_t> head) {
    std::array<uint8_t, 32> d;
    d.fill(0xff);
    std::copy(head.begin(), head.end(), d.begin());
    return d;
}

std::string slurp(const std::filesystem::path& p) { return fs::read_file(p).value_or("<missing>"); }

std::string cache_text(const PeerId& p, uint64_t nonce, unsigned bits) {
    return "{\"peer_id\":\"" + p.to_string() + "\",\"nonce\":" + std::to_string(nonce) + ",\"bits\":" + std::to_string(bits) + "}";
}

void write(const std::filesystem::path& p, const std::string& s) { ASSERT_TRUE(fs::write_atomic(p, s)); }
}  // namespace

TEST(Pow, HashMatchesIndependentVectors) {
    EXPECT_EQ(hex::encode(pow_hash(peer(), 0)), kHash0);
    EXPECT_EQ(hex::encode(pow_hash(peer(), 1)), kHash1);
    EXPECT_EQ(hex::encode(pow_hash(peer(), UINT64_MAX)), kHashMax);
}

TEST(Pow, LeadingZeroBits) {
    std::array<uint8_t, 32> zero{};
    EXPECT_EQ(leading_zero_bits(zero), 256u);
    EXPECT_EQ(leading_zero_bits(digest_starting({0x01})), 7u);
    EXPECT_EQ(leading_zero_bits(digest_starting({0x00, 0x80})), 8u);
    EXPECT_EQ(leading_zero_bits(digest_starting({0x80})), 0u);
    auto last = zero;
    last[31] = 1;
    EXPECT_EQ(leading_zero_bits(last), 255u);
}

TEST(Pow, MiningFindsTheSmallestNonce) {
    EXPECT_EQ(*mine_pow(peer(), 0), 0u);
    EXPECT_EQ(*mine_pow(peer(), 8), kNonce8);
    EXPECT_EQ(*mine_pow(peer(), 16), kNonce16);
    EXPECT_GE(pow_bits(peer(), kNonce16), 16u);
    EXPECT_LT(pow_bits(peer(), kNonce16 - 1), 16u);
}

TEST(Pow, MiningStopsAtTheEndOfTheNonceRange) {
    // 200 zero bits are out of reach: the search must end with an error, not wrap to 0.
    auto r = mine_pow_from(peer(), 200, UINT64_MAX - 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PowError::Kind::NonceSpaceExhausted);
    EXPECT_EQ(r.error().message(), "no proof-of-work nonce reaches 200 bits");
    // The last nonce itself is still tried.
    EXPECT_EQ(*mine_pow_from(peer(), 0, UINT64_MAX), UINT64_MAX);
}

TEST(Pow, PathFor) {
    EXPECT_EQ(pow_path_for("/a/b/identity.key"), std::filesystem::path("/a/b/identity.pow"));
    EXPECT_EQ(pow_path_for("/a/b/key"), std::filesystem::path("/a/b/key.pow"));
    EXPECT_EQ(pow_path_for("rel/a.tar.gz"), std::filesystem::path("rel/a.tar.pow"));
    EXPECT_EQ(pow_path_for("/a/.hidden"), std::filesystem::path("/a/.hidden.pow"));
    EXPECT_EQ(pow_path_for("/a/dir/"), std::filesystem::path("/a/dir.pow"));
}

TEST(Pow, SaveWritesCompactJsonAndLoadsBack) {
    mw_test::TempDir tmp;
    auto path = tmp.path() / "deep" / "er" / "identity.pow";
    ASSERT_TRUE(save_pow(path, peer(), kNonce16, 16));
    EXPECT_EQ(slurp(path), cache_text(peer(), kNonce16, 16));
    EXPECT_EQ(load_pow(path), (PowCache{peer(), kNonce16, 16}));
}

TEST(Pow, LoadRefusals) {
    mw_test::TempDir tmp;
    auto path = tmp.path() / "c.pow";
    EXPECT_FALSE(load_pow(path));  // missing
    const std::string pid = std::string("\"") + kPeer + "\"";
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"not json", false},
        {"{\"peer_id\":" + pid + ",\"nonce\":1}", false},                              // missing bits
        {"{\"peer_id\":" + pid + ",\"nonce\":1,\"bits\":256}", false},                 // bits above 255
        {"{\"peer_id\":" + pid + ",\"nonce\":-1,\"bits\":16}", false},                 // negative nonce
        {"{\"peer_id\":" + pid + ",\"nonce\":1,\"bits\":16,\"bits\":17}", false},      // key twice
        {"{\"peer_id\":" + pid + ",\"nonce\":1,\"bits\":16} x", false},                // trailing text
        {"{\"peer_id\":\"03a1\",\"nonce\":1,\"bits\":16}", false},                     // short id
        {"[" + pid + ",1]", false},                                                    // short array
        {"[" + pid + ",18446744073709551615,16]", true},                               // array form
        {"{\"bits\":16,\"extra\":[1],\"nonce\":1,\"peer_id\":" + pid + "}\n  ", true},  // any order, extra key
    };
    for (const auto& c : cases) {
        write(path, c.text);
        EXPECT_EQ(load_pow(path).has_value(), c.ok) << c.text;
    }
    write(path, "{\"peer_id\":\"" + std::string(kPeer).substr(0, 62) + "AB\",\"nonce\":1,\"bits\":16}");
    EXPECT_TRUE(load_pow(path));  // upper-case hex reads
}

TEST(Pow, OfferMinesCachesAndReuses) {
    mw_test::TempDir tmp;
    auto path = tmp.path() / "identity.pow";
    mw_test::ScopedEnv env("MARROWFEN_POW_PATH", path.string());
    // Targets below the floor are raised to 16.
    EXPECT_EQ(*offer_pow_nonce_with_target(peer(), 8), kNonce16);
    EXPECT_EQ(slurp(path), cache_text(peer(), kNonce16, 16));
    // A second call reuses the cache without rewriting it.
    struct stat before {};
    ::stat(path.c_str(), &before);
    write(tmp.path() / "marker", "x");  // nothing else touches the folder
    EXPECT_EQ(*offer_pow_nonce_with_target(peer(), 0), kNonce16);
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // atomic rewrites would change the inode
    EXPECT_EQ(slurp(path), cache_text(peer(), kNonce16, 16));
}

TEST(Pow, OfferCacheRules) {
    mw_test::TempDir tmp;
    auto path = tmp.path() / "identity.pow";
    mw_test::ScopedEnv env("MARROWFEN_POW_PATH", path.string());

    // A cache for 20 bits serves 18, untouched.
    write(path, cache_text(peer(), kNonce20, 20));
    EXPECT_EQ(*offer_pow_nonce_with_target(peer(), 18), kNonce20);
    EXPECT_EQ(slurp(path), cache_text(peer(), kNonce20, 20));

    // A cache for 16 bits does not serve 18: mined anew and rewritten with bits 18.
    write(path, cache_text(peer(), kNonce16, 16));
    EXPECT_EQ(*offer_pow_nonce_with_target(peer(), 18), kNonce18);
    EXPECT_EQ(slurp(path), cache_text(peer(), kNonce18, 18));

    // A cache naming another key is replaced.
    write(path, cache_text(other_peer(), kNonce16, 16));
    EXPECT_EQ(*offer_pow_nonce_with_target(peer(), 16), kNonce16);
    EXPECT_EQ(slurp(path), cache_text(peer(), kNonce16, 16));

    // A forged nonce that does not reach its own bits is replaced.
    write(path, cache_text(peer(), 1, 16));
    EXPECT_EQ(*offer_pow_nonce_with_target(peer(), 16), kNonce16);
    EXPECT_EQ(slurp(path), cache_text(peer(), kNonce16, 16));

    // A cache that does not parse counts as none.
    write(path, "{\"peer_id\":\"x\"}");
    EXPECT_EQ(*offer_pow_nonce_with_target(peer(), 16), kNonce16);
    EXPECT_EQ(slurp(path), cache_text(peer(), kNonce16, 16));
}

TEST(Pow, OfferWithoutWritableCacheStillReturnsTheNonce) {
    mw_test::TempDir tmp;
    write(tmp.path() / "file", "x");
    // A path below a regular file can never be created.
    mw_test::ScopedEnv env("MARROWFEN_POW_PATH", (tmp.path() / "file" / "identity.pow").string());
    EXPECT_EQ(*offer_pow_nonce_with_target(peer(), 16), kNonce16);
    EXPECT_EQ(*offer_pow_nonce_with_target(peer(), 16), kNonce16);
}

TEST(Pow, OfferPathFromEnvironment) {
    mw_test::TempDir tmp;
    mw_test::ScopedEnv home("HOME", tmp.path().string());
    mw_test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    {
        mw_test::ScopedEnv env("MARROWFEN_POW_PATH", std::nullopt);
        mw_test::ScopedEnv id("MARROWFEN_IDENTITY", (tmp.path() / "elsewhere.key").string());
        // The offer keeps its cache beside the default key path, whatever MARROWFEN_IDENTITY says.
        EXPECT_EQ(offer_pow_path(), tmp.path() / ".config" / "marrowfen" / "identity.pow");
        EXPECT_EQ(*offer_pow_nonce_with_target(peer(), 16), kNonce16);
        EXPECT_EQ(slurp(offer_pow_path()), cache_text(peer(), kNonce16, 16));
    }
    {
        mw_test::ScopedEnv env("MARROWFEN_POW_PATH", " /not trimmed ");
        EXPECT_EQ(offer_pow_path(), std::filesystem::path(" /not trimmed "));
    }
    {
        // Empty: no cache is read or written, every offer mines.
        mw_test::ScopedEnv env("MARROWFEN_POW_PATH", "");
        EXPECT_EQ(offer_pow_path(), std::filesystem::path());
        EXPECT_FALSE(save_pow("", peer(), 1, 16));
        EXPECT_EQ(*offer_pow_nonce_with_target(peer(), 16), kNonce16);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);  // only .config
    }
}
