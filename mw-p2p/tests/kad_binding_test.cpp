// Kademlia bound to real swarms on loopback: what the binding asks of the swarm.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <set>

#include "loopback.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/identity.hpp"
#include "mw_p2p/kad/kademlia.hpp"
#include "mw_p2p/kad/swarm_binding.hpp"
#include "mw_p2p/swarm.hpp"

using namespace mw_p2p;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using loopback::eventually;
using loopback::ident;
using loopback::run;
using loopback::sleep;

// Holds nothing: these tests need the routing table only.
struct NoStore final : kad::RecordStore {
    const kad::Record* get(const kad::Bytes&) const override { return nullptr; }
    std::expected<void, kad::StoreError> put(kad::Record) override { return {}; }
    void remove(const kad::Bytes&) override {}
    std::vector<const kad::Record*> records() const override { return {}; }
    std::expected<void, kad::StoreError> add_provider(kad::ProviderRecord) override { return {}; }
    std::vector<kad::ProviderRecord> providers(const kad::Bytes&) const override { return {}; }
    std::vector<const kad::ProviderRecord*> provided() const override { return {}; }
    void remove_provider(const kad::Bytes&, const PeerId&) override {}
};

kad::Config quiet(size_t k) {
    kad::Config c;
    c.k = k;
    c.bootstrap_interval.reset();
    c.bootstrap_throttle.reset();
    return c;
}

struct KadNode {
    Swarm swarm;
    kad::SwarmBinding binding;
    NoStore store;
    kad::Kademlia kad;
    KadNode(asio::io_context& io, uint8_t n, SwarmConfig cfg, size_t k)
        : swarm(io.get_executor(), ident(n), std::move(cfg)),
          binding(swarm),
          kad(swarm.executor(), swarm.local_peer_id(), store, binding, quiet(k)) {
        binding.attach(kad);
    }
    Multiaddr listen() { return swarm.listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value(); }
    Multiaddr addr() { return swarm.listen_addrs().at(0).with_peer_id(swarm.local_peer_id()); }
};

// XOR distance of the SHA-256 of the ids' bytes, as Kademlia measures it, worked out here.
std::array<uint8_t, 32> distance(const PeerId& a, const PeerId& b) {
    auto ha = mw_core::crypto::sha256(a.bytes()), hb = mw_core::crypto::sha256(b.bytes());
    std::array<uint8_t, 32> d{};
    for (size_t i = 0; i < d.size(); ++i) d[i] = ha[i] ^ hb[i];
    return d;
}

}  // namespace

int bucket_of(const std::array<uint8_t, 32>& d) {
    for (size_t i = 0; i < d.size(); ++i)
        if (d[i] != 0) return 255 - static_cast<int>(i * 8 + std::countl_zero(d[i]));
    return -1;
}

TEST(KadBinding, ThePeerNearestInTheTableStaysConnectedAboveTheBound) {
    asio::io_context io;
    SwarmConfig bounded = SwarmConfig::for_node(7878);
    bounded.trim_above = 3;
    bounded.trim_to = 2;
    bounded.trim_grace = 200ms;
    // Buckets of one: the table holds one peer per bucket, and only the nearest peer is kept. The
    // first three peers lie in buckets of their own, the fourth farther than all three.
    KadNode a(io, 1, bounded, 1);
    const auto at = a.swarm.local_peer_id();
    std::vector<uint8_t> seeds;
    std::set<int> buckets;
    std::array<uint8_t, 32> farthest{};
    for (uint8_t n = 2; n < 250 && seeds.size() < 4; ++n) {
        const auto d = distance(PeerId::from_identity(ident(n)), at);
        if (seeds.size() < 3) {
            if (!buckets.insert(bucket_of(d)).second) continue;
            farthest = std::max(farthest, d);
            seeds.push_back(n);
        } else if (d > farthest) {
            seeds.push_back(n);
        }
    }
    ASSERT_EQ(seeds.size(), 4u);
    std::vector<std::unique_ptr<KadNode>> peers;
    for (uint8_t n : seeds) peers.push_back(std::make_unique<KadNode>(io, n, SwarmConfig::for_node(7878), 1));
    a.listen();
    for (auto& p : peers) p->listen();
    std::array<PeerId, 3> first{peers[0]->swarm.local_peer_id(), peers[1]->swarm.local_peer_id(),
                                peers[2]->swarm.local_peer_id()};
    const PeerId nearest = *std::min_element(first.begin(), first.end(), [&](const PeerId& x, const PeerId& y) {
        return distance(x, at) < distance(y, at);
    });
    run(io, [&]() -> asio::awaitable<void> {
        for (size_t i = 0; i < 3; ++i) {
            auto& p = *peers[i];
            EXPECT_TRUE(co_await p.swarm.dial(a.addr()));
            a.kad.add_address(first[i], p.swarm.listen_addrs().at(0));
            co_await sleep(30ms);
        }
        auto in_table = [&] {
            for (const auto& p : first)
                if (!a.kad.routing_table().find(p)) return false;
            return true;
        };
        EXPECT_TRUE(co_await eventually(in_table));
        co_await sleep(300ms);  // all three past the grace
        // A fourth connection, kept busy, takes the count above the bound: of the three idle ones
        // the two farther go and the nearest stays, though it has been idle longest or not.
        auto& e = *peers[3];
        EXPECT_TRUE(co_await e.swarm.dial(a.addr()));
        auto s = co_await e.swarm.open_stream(at, kad::protocol_name);
        EXPECT_TRUE(s);
        auto down_to_two = [&] { return a.swarm.connections().size() == 2; };
        EXPECT_TRUE(co_await eventually(down_to_two, 3s));
        co_await sleep(400ms);
        std::set<PeerId> left;
        for (const auto& conn : a.swarm.connections()) left.insert(conn.peer);
        EXPECT_EQ(left, (std::set<PeerId>{nearest, e.swarm.local_peer_id()}));
    });
}
