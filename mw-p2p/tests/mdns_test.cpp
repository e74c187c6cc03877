// mDNS discovery packets. The packets are built independently (Python's struct module).
#include <gtest/gtest.h>

#include "mw_core/hex.hpp"
#include "mw_p2p/mdns/packet.hpp"

namespace {

using namespace mw_p2p;
using namespace mw_p2p::mdns;

const char* const query_hex = "000100000001000000000000045f703270045f756470056c6f63616c00000c0001";
// PTR _p2p._udp.local -> abcdefgh._p2p._udp.local, and one TXT record with a dnsaddr.
const char* const response_hex =
    "000084000000000100000001045f703270045f756470056c6f63616c00000c000100000168001a086162636465666768045f"
    "703270045f756470056c6f63616c00086162636465666768045f703270045f756470056c6f63616c00001000010000016800"
    "5857646e73616464723d2f6970342f31302e302e302e312f7463702f343030312f7032702f313244334b6f6f574b59684634"
    "52426d656d7a4441544b4870557967414b54376562323737313834583633377138786750347343";

std::vector<uint8_t> unhex(std::string s) {
    std::erase(s, '\n');
    return *mw_core::hex::decode(s);
}

TEST(MdnsPacket, QueryIsTheServicePtrQuestion) {
    auto q = build_query(1);
    EXPECT_EQ(mw_core::hex::encode(q), query_hex);
    auto p = parse_packet(q);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->is_response);
    EXPECT_TRUE(p->asks_for_service);
}

TEST(MdnsPacket, ResponseGivesPeerAndAddress) {
    auto p = parse_packet(unhex(response_hex));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->is_response);
    ASSERT_EQ(p->peers.size(), 1u);
    EXPECT_EQ(p->peers[0].peer.to_base58(), "12D3KooWKYhF4RBmemzDATKHpUygAKT7eb277184X637q8xgP4sC");
    EXPECT_EQ(p->peers[0].addr.to_string(), "/ip4/10.0.0.1/tcp/4001");
    EXPECT_EQ(p->peers[0].ttl_secs, 360u);
}

TEST(MdnsPacket, OwnResponseRoundTrips) {
    auto id = *PeerId::parse("12D3KooWKYhF4RBmemzDATKHpUygAKT7eb277184X637q8xgP4sC");
    std::vector<Multiaddr> addrs{Multiaddr::parse("/ip4/10.0.0.1/tcp/4001")->with_peer_id(id),
                                 Multiaddr::parse("/ip4/10.0.0.2/tcp/4002")->with_peer_id(id)};
    auto p = parse_packet(build_response("abcdefgh", addrs, 360));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->peers.size(), 2u);
    EXPECT_EQ(p->peers[1].addr.to_string(), "/ip4/10.0.0.2/tcp/4002");
    // The single-address response is byte for byte the independently built one.
    EXPECT_EQ(mw_core::hex::encode(build_response("abcdefgh", {addrs[0]}, 360)),
              mw_core::hex::encode(unhex(response_hex)));
}

TEST(MdnsPacket, MalformedPacketsAreRefused) {
    auto good = unhex(response_hex);
    // Cut anywhere inside a record, the packet no longer reads.
    for (size_t cut = 0; cut < good.size(); cut += 7) EXPECT_FALSE(parse_packet(std::span(good.data(), cut))) << cut;
    // A compression pointer to itself.
    auto loop = unhex("000084000000000100000000c00c000c0001000001680002c00c");
    EXPECT_FALSE(parse_packet(loop));
    // A TXT string running past its record.
    auto txt = unhex("000084000000000000000001" "0161" "00" "00100001000001680002" "05ff");
    EXPECT_FALSE(parse_packet(txt));
}

}  // namespace
