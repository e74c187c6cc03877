// Vectors computed with the JavaScript implementation of the same encodings.
#include <gtest/gtest.h>

#include "mw_core/hex.hpp"
#include "mw_core/identity.hpp"
#include "mw_p2p/base58.hpp"
#include "mw_p2p/multiaddr.hpp"
#include "mw_p2p/peer_id.hpp"
#include "mw_p2p/varint.hpp"

using namespace mw_p2p;

namespace {
// Base58 text of the peer id that seed_identity() yields. The hex vectors below embed the same
// public key, so a change of seed means recomputing all of them together.
constexpr const char* kPeer = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";

// Fixed seed of the bytes 1 to 32, so the key and the id come out the same on each run.
mw_core::Identity seed_identity() {
    mw_core::Identity::Seed seed;
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i + 1);
    return mw_core::Identity::from_seed(seed);
}
std::string hex(std::span<const uint8_t> b) { return mw_core::hex::encode(b); }
}  // namespace

// The values sit on both sides of the one-byte limit: 127 fits in seven bits, 128 does not. 300
// has the low seven bits 0x2c, sent as 0xac with the continuation bit, then 300 >> 7 = 2, giving
// ac02.
TEST(Varint, RoundTripAndRejects) {
    struct Case {
        uint64_t v;
        std::string hex;
    } cases[] = {{0, "00"}, {1, "01"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {16384, "808001"}};
    for (auto& c : cases) {
        EXPECT_EQ(hex(varint::encode(c.v)), c.hex);
        auto bytes = mw_core::hex::decode(c.hex).value();
        auto d = varint::decode(bytes);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->value, c.v);
        EXPECT_EQ(d->len, bytes.size());
    }
    varint::Decoded d{};
    // Zero spelled in two bytes. It is refused because each value may have one encoding only, here
    // 00.
    std::vector<uint8_t> overlong{0x80, 0x00};
    EXPECT_EQ(varint::decode(overlong, d), varint::DecodeStatus::Invalid);
    // The last byte still has its continuation bit set, so more input could complete the value.
    // That must stay distinct from Invalid.
    std::vector<uint8_t> partial{0x80, 0x80};
    EXPECT_EQ(varint::decode(partial, d), varint::DecodeStatus::NeedMore);
    // Ten groups of seven bits already exceed 64, so no further byte could make this valid and the
    // answer is not NeedMore.
    std::vector<uint8_t> tenbytes(10, 0xff);
    EXPECT_EQ(varint::decode(tenbytes, d), varint::DecodeStatus::Invalid);
}

TEST(Base58, KnownValues) {
    std::vector<uint8_t> zeros_then{0, 0, 1, 2};
    auto text = base58::encode(zeros_then);
    EXPECT_EQ(base58::decode(text).value(), zeros_then);
    // Each leading zero byte becomes one leading "1", as a plain base conversion would lose them:
    // two zero bytes, so "11" before "233QC4".
    EXPECT_EQ(base58::encode(mw_core::hex::decode("0000287fb4cd").value()), "11233QC4");
    // The four characters that the base58 alphabet leaves out for looking alike.
    EXPECT_FALSE(base58::decode("0OIl"));
    EXPECT_EQ(base58::encode({}), "");
}

TEST(PeerId, FromEd25519Seed) {
    auto id = PeerId::from_identity(seed_identity());
    EXPECT_EQ(id.to_base58(), kPeer);
    // 00 24 is an identity multihash of 36 bytes, 08 01 the key type Ed25519, 12 20 a key of 32
    // bytes, and the rest is the public key itself.
    EXPECT_EQ(hex(id.bytes()), "00240801122079b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
    auto parsed = PeerId::parse(kPeer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, id);
    EXPECT_EQ(hex(parsed->ed25519_key().value()), "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
    EXPECT_FALSE(PeerId::parse("12D3KooW0"));
    EXPECT_FALSE(PeerId::parse(""));
    // Valid base58, four zero bytes, yet no peer id: decoding alone is not enough.
    EXPECT_FALSE(PeerId::parse("1111"));
}

TEST(Multiaddr, TextAndBytes) {
    // In the first vector 04 is ip4 with four bytes, 06 is tcp with port 0fa1 = 4001, and a503 is
    // the varint 421 for p2p, followed by the length 0x26 = 38 of the id.
    struct Case {
        std::string text, hex;
    } cases[] = {
        {std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + kPeer,
         "047f000001060fa1a5032600240801122079b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"},
        {"/ip6/::1/tcp/9418", "29000000000000000000000000000000010624ca"},
        {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
        {"/dns/localhost/udp/53", "35096c6f63616c686f737491020035"},
        {"/dns6/h/tcp/1", "370168060001"},
    };
    for (auto& c : cases) {
        auto ma = Multiaddr::parse(c.text);
        ASSERT_TRUE(ma) << c.text;
        EXPECT_EQ(hex(ma->to_bytes()), c.hex);
        EXPECT_EQ(ma->to_string(), c.text);
        auto back = Multiaddr::from_bytes(mw_core::hex::decode(c.hex).value());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *ma);
    }
    auto ma = Multiaddr::parse(std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + kPeer).value();
    EXPECT_EQ(ma.peer_id()->to_base58(), kPeer);
    EXPECT_EQ(ma.without_peer_id().to_string(), "/ip4/127.0.0.1/tcp/4001");
    auto t = ma.tcp_target().value();
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_EQ(t.port, 4001);
}

TEST(Multiaddr, RefusesBadInput) {
    // 65536 is one past the largest port, and "+1" is a number that a lenient integer parser would
    // take.
    for (auto bad : {"", "ip4/1.2.3.4", "/ip4/1.2.3", "/ip4/1.2.3.4/tcp/65536", "/ip4/1.2.3.4/tcp/", "/ip4/1.2.3.4/tcp/+1",
                     "/quic/1", "/ip4", "/ip6/zz::/tcp/1", "/p2p/notbase58!", "//ip4/1.2.3.4"}) {
        EXPECT_FALSE(Multiaddr::parse(bad)) << bad;
    }
    // unknown code 0x01cc (quic-v1), truncated values, trailing garbage
    for (auto bad : {"cc03", "047f0000", "0601", "35ff", ""}) {
        EXPECT_FALSE(Multiaddr::from_bytes(mw_core::hex::decode(bad).value())) << bad;
    }
}
