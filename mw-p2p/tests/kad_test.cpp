// The DHT member over an in-memory network of many nodes, its routing table and its wire message.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/log.hpp"
#include "mw_p2p/kad/kademlia.hpp"
#include "mw_p2p/kad/message.hpp"
#include "mw_p2p/kad/routing_table.hpp"

namespace {

using namespace mw_p2p;
using namespace mw_p2p::kad;
namespace asio = boost::asio;

PeerId peer_n(uint32_t n) {
    std::array<uint8_t, 32> k{};
    for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
    k[31] = 0xAB;
    return PeerId::from_ed25519(k);
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Multiaddr addr_n(uint32_t n) { return *Multiaddr::parse("/ip4/10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1) + "/tcp/4001"); }

// ---- wire message ----

TEST(KadMessage, EncodesAsTheProtobufOfTheWireFormat) {
    std::array<uint8_t, 32> key{};
    key.fill(7);
    Message m{MessageType::GetValue, bytes("k1"), WireRecord{bytes("k1"), bytes("hello")},
              {KadPeer{PeerId::from_ed25519(key), {*Multiaddr::parse("/ip4/10.0.0.1/tcp/9418")}, ConnectionType::Connected}},
              {}};
    // Computed independently (hand-rolled protobuf in Python).
    const std::string expected =
        "080112026b311a0b0a026b31120568656c6c6f42340a260024080112200707070707070707070707070707070707070707070707070707"
        "0707070707071208040a0000010624ca1801";
    EXPECT_EQ(mw_core::hex::encode(encode_message(m)), expected);
    auto back = decode_message(*mw_core::hex::decode(expected));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(KadMessage, RefusesBadInput) {
    EXPECT_FALSE(decode_message(std::vector<uint8_t>(max_message_size + 1, 0)));
    EXPECT_FALSE(decode_message(*mw_core::hex::decode("0a05ff")));  // truncated field
    EXPECT_FALSE(decode_message(*mw_core::hex::decode("0809")));    // unknown type 9
    // A closer peer whose id is no peer id is dropped; the message stays.
    auto m = decode_message(*mw_core::hex::decode("0804420412020102"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, MessageType::FindNode);
    EXPECT_TRUE(m->closer_peers.empty());
}

// ---- routing table ----

TEST(KadKey, DistancesOrderAsBigEndianNumbers) {
    // Pairs that differ at one byte on and around the eight-byte words' edges, by one bit high or
    // low, then random ones; the order of reference is that of the bytes, first byte first.
    std::vector<std::pair<Distance, Distance>> pairs;
    for (size_t at : {size_t{0}, size_t{6}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{24}, size_t{31}}) {
        for (auto [x, y] : {std::pair<uint8_t, uint8_t>{0x00, 0x01}, {0x7f, 0x80}, {0x01, 0xff}, {0xfe, 0xff}}) {
            Distance a, b;
            a.bytes.fill(0x5a);
            b = a;
            a.bytes[at] = x;
            b.bytes[at] = y;
            if (at + 1 < 32) b.bytes[at + 1] = 0x00, a.bytes[at + 1] = 0xff;  // a later byte must not decide
            pairs.emplace_back(a, b);
            pairs.emplace_back(b, a);
        }
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        Distance a, b;
        for (auto& v : a.bytes) v = static_cast<uint8_t>(rng());
        b = a;
        for (size_t j = rng() % 32; j < 32; ++j) b.bytes[j] = static_cast<uint8_t>(rng());
        pairs.emplace_back(a, b);
    }
    pairs.emplace_back(Distance{}, Distance{});
    for (const auto& [a, b] : pairs) {
        const bool less = std::lexicographical_compare(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
        const bool more = std::lexicographical_compare(b.bytes.begin(), b.bytes.end(), a.bytes.begin(), a.bytes.end());
        ASSERT_EQ(a < b, less) << mw_core::hex::encode(a.bytes) << " " << mw_core::hex::encode(b.bytes);
        ASSERT_EQ(a > b, more);
        ASSERT_EQ(a == b, !less && !more);
        ASSERT_EQ((a <=> b) == std::strong_ordering::equal, a.bytes == b.bytes);
    }
}

TEST(RoutingTable, PendingEntryReplacesDisconnectedHeadAfterTimeout) {
    RoutingTable t(peer_n(0), 2, std::chrono::seconds(60));
    // Find three peers that share one bucket.
    std::map<int, std::vector<uint32_t>> by_bucket;
    uint32_t n = 1;
    std::vector<uint32_t> same;
    while (same.size() < 3) {
        auto b = *KeyBytes::of(peer_n(0)).distance(KeyBytes::of(peer_n(n))).bucket_index();
        by_bucket[b].push_back(n);
        if (by_bucket[b].size() == 3) same = by_bucket[b];
        ++n;
    }
    Instant t0{};
    EXPECT_EQ(t.update(peer_n(same[0]), addr_n(1), NodeStatus::Disconnected, t0), RoutingTable::Outcome::Inserted);
    EXPECT_EQ(t.update(peer_n(same[1]), addr_n(2), NodeStatus::Connected, t0), RoutingTable::Outcome::Inserted);
    EXPECT_EQ(t.update(peer_n(same[2]), addr_n(3), NodeStatus::Connected, t0), RoutingTable::Outcome::Pending);
    EXPECT_TRUE(t.is_pending(peer_n(same[2])));
    t.apply_pending(t0 + std::chrono::seconds(59));
    EXPECT_NE(t.find(peer_n(same[0])), nullptr);
    t.apply_pending(t0 + std::chrono::seconds(60));
    EXPECT_EQ(t.find(peer_n(same[0])), nullptr);
    EXPECT_NE(t.find(peer_n(same[2])), nullptr);
}

TEST(RoutingTable, ReconnectingHeadDropsPendingAndFullBucketRefuses) {
    RoutingTable t(peer_n(0), 2, std::chrono::seconds(60));
    std::map<int, std::vector<uint32_t>> by_bucket;
    std::vector<uint32_t> same;
    for (uint32_t n = 1; same.size() < 4; ++n) {
        auto b = *KeyBytes::of(peer_n(0)).distance(KeyBytes::of(peer_n(n))).bucket_index();
        by_bucket[b].push_back(n);
        if (by_bucket[b].size() == 4) same = by_bucket[b];
    }
    Instant t0{};
    t.update(peer_n(same[0]), addr_n(1), NodeStatus::Disconnected, t0);
    t.update(peer_n(same[1]), addr_n(2), NodeStatus::Connected, t0);
    EXPECT_EQ(t.update(peer_n(same[2]), addr_n(3), NodeStatus::Connected, t0), RoutingTable::Outcome::Pending);
    t.set_status(peer_n(same[0]), NodeStatus::Connected, t0);
    EXPECT_FALSE(t.is_pending(peer_n(same[2])));
    t.apply_pending(t0 + std::chrono::seconds(120));
    EXPECT_NE(t.find(peer_n(same[0])), nullptr);
    EXPECT_EQ(t.find(peer_n(same[2])), nullptr);
    // All connected: no pending slot, the newcomer is refused.
    EXPECT_EQ(t.update(peer_n(same[3]), addr_n(4), NodeStatus::Connected, t0), RoutingTable::Outcome::Full);
    // Unknown peer without an address is not inserted.
    EXPECT_EQ(t.update(peer_n(99999), std::nullopt, NodeStatus::Connected, t0), RoutingTable::Outcome::NoAddress);
    EXPECT_EQ(t.update(peer_n(0), addr_n(5), NodeStatus::Connected, t0), RoutingTable::Outcome::SelfEntry);
}

TEST(RoutingTable, ClosestIsSortedByXorDistance) {
    RoutingTable t(peer_n(0), 20, std::chrono::seconds(60));
    for (uint32_t n = 1; n <= 200; ++n) t.update(peer_n(n), addr_n(n), NodeStatus::Connected, Instant{});
    KeyBytes target = KeyBytes::of(bytes("target"));
    auto c = t.closest(target, 20);
    ASSERT_EQ(c.size(), 20u);
    for (size_t i = 1; i < c.size(); ++i) EXPECT_LT(c[i - 1].key.distance(target), c[i].key.distance(target));
    // Nothing in the table is closer than the last returned, among those that fit.
    std::vector<Distance> all;
    for (uint32_t n = 1; n <= 200; ++n)
        if (t.find(peer_n(n))) all.push_back(KeyBytes::of(peer_n(n)).distance(target));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all[19], c[19].key.distance(target));
}

// The table's selection against a sort of every entry by XOR distance, over random tables (some
// entries removed or replaced, so buckets also empty again) and targets of every kind.
TEST(RoutingTable, ClosestMatchesABruteForceSortOfAllEntries) {
    struct Case {
        size_t k;
        size_t peers;
        uint64_t seed;
    };
    const Case cases[] = {{20, 0, 1}, {20, 5, 2}, {20, 300, 3}, {20, 3000, 4}, {3, 500, 5}, {1, 200, 6}, {8, 1200, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE("k " + std::to_string(c.k) + ", peers " + std::to_string(c.peers));
        std::mt19937_64 rng(c.seed);
        auto random_peer = [&] {
            std::array<uint8_t, 32> k;
            for (auto& b : k) b = static_cast<uint8_t>(rng());
            return PeerId::from_ed25519(k);
        };
        const PeerId local = random_peer();
        RoutingTable t(local, c.k, std::chrono::seconds(60));
        const Instant t0{};
        std::vector<PeerId> offered;
        for (size_t i = 0; i < c.peers; ++i) {
            offered.push_back(random_peer());
            auto st = rng() % 3 == 0 ? NodeStatus::Disconnected : NodeStatus::Connected;
            t.update(offered.back(), addr_n(static_cast<uint32_t>(i)), st, t0);
        }
        for (size_t i = 0; i < offered.size(); ++i) {
            if (rng() % 4 == 0) t.remove(offered[i]);
            else if (rng() % 5 == 0) t.set_status(offered[i], NodeStatus::Disconnected, t0);
        }
        size_t pending = 0;
        for (const auto& p : offered) pending += t.is_pending(p);
        if (c.k < 20 && c.peers > 100) {
            EXPECT_GT(pending, 0u);
        }
        t.apply_pending(t0 + std::chrono::seconds(61));  // pending entries replace disconnected heads
        for (const auto& p : offered) EXPECT_FALSE(t.is_pending(p));

        std::vector<std::pair<std::array<uint8_t, 32>, PeerId>> present;  // key, peer
        for (const auto& p : offered)
            if (const RoutingEntry* e = t.find(p)) {
                std::array<uint8_t, 32> key{};
                auto h = mw_core::crypto::sha256(p.bytes());
                std::copy(h.begin(), h.end(), key.begin());
                EXPECT_EQ(e->key.bytes, key);
                present.emplace_back(key, p);
            }
        ASSERT_EQ(present.size(), t.size());
        std::array<uint8_t, 32> local_key{};
        {
            auto h = mw_core::crypto::sha256(local.bytes());
            std::copy(h.begin(), h.end(), local_key.begin());
        }

        std::vector<std::pair<std::string, std::array<uint8_t, 32>>> targets;
        targets.emplace_back("the local key", local_key);
        for (int i = 0; i < 20; ++i) {
            std::array<uint8_t, 32> r;
            for (auto& b : r) b = static_cast<uint8_t>(rng());
            targets.emplace_back("random", r);
        }
        for (int bit : {255, 250, 246, 240, 100, 3, 0}) {  // local key with one bit flipped and the bits below random
            std::array<uint8_t, 32> r = local_key;
            size_t byte = static_cast<size_t>(31 - bit / 8);
            uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
            r[byte] ^= mask;
            r[byte] = static_cast<uint8_t>((r[byte] & ~(mask - 1)) | (rng() & (mask - 1)));
            for (size_t j = byte + 1; j < 32; ++j) r[j] = static_cast<uint8_t>(rng());
            targets.emplace_back("bucket " + std::to_string(bit), r);
        }
        if (!present.empty()) targets.emplace_back("an entry's own key", present[rng() % present.size()].first);

        for (const auto& [what, target] : targets) {
            auto distance = [&](const std::array<uint8_t, 32>& key) {
                std::array<uint8_t, 32> d;
                for (size_t i = 0; i < 32; ++i) d[i] = key[i] ^ target[i];
                return d;
            };
            auto sorted = present;
            std::sort(sorted.begin(), sorted.end(),
                      [&](const auto& a, const auto& b) { return distance(a.first) < distance(b.first); });
            std::vector<const PeerId*> excludes{nullptr};
            if (!sorted.empty()) {
                excludes.push_back(&sorted.front().second);
                excludes.push_back(&sorted[rng() % sorted.size()].second);
            }
            PeerId stranger = random_peer();
            excludes.push_back(&stranger);
            for (size_t n : {size_t{0}, size_t{1}, size_t{20}, size_t{57}, present.size(), present.size() + 10}) {
                for (const PeerId* ex : excludes) {
                    SCOPED_TRACE(what + ", n " + std::to_string(n) + (ex ? ", exclude" : ""));
                    std::vector<PeerId> expected;
                    for (const auto& [_, p] : sorted) {
                        if (expected.size() >= n) break;
                        if (ex && p == *ex) continue;
                        expected.push_back(p);
                    }
                    KeyBytes tk{target};
                    std::vector<PeerId> got;
                    for (const auto& e : t.closest(tk, n, ex)) got.push_back(e.peer);
                    ASSERT_EQ(got, expected);
                    std::vector<PeerId> refs;
                    for (const RoutingEntry* e : t.closest_refs(tk, n, ex)) refs.push_back(e->peer);
                    ASSERT_EQ(refs, expected);
                }
            }
        }
    }
}

// ---- the member over an in-memory network ----

struct Node;

struct MemNet {
    asio::io_context io;
    std::map<PeerId, Node*> nodes;
    std::set<PeerId> silent;  // peers that never answer
};

// Byte order of keys, spelled out: GCC 12 at -O2 warns without cause inside the vector
// comparison that std::less would use.
struct KeyLess {
    bool operator()(const Bytes& a, const Bytes& b) const {
        const size_t n = std::min(a.size(), b.size());
        const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
        return c != 0 ? c < 0 : a.size() < b.size();
    }
};

struct SimpleStore final : RecordStore {
    std::map<Bytes, Record, KeyLess> recs;
    std::map<Bytes, std::vector<ProviderRecord>, KeyLess> provs;
    const Record* get(const Bytes& k) const override {
        auto it = recs.find(k);
        return it == recs.end() ? nullptr : &it->second;
    }
    std::expected<void, StoreError> put(Record r) override {
        if (recs.size() >= 1024 && !recs.contains(r.key)) recs.erase(recs.begin());
        recs[r.key] = std::move(r);
        return {};
    }
    void remove(const Bytes& k) override { recs.erase(k); }
    std::vector<const Record*> records() const override {
        std::vector<const Record*> o;
        for (auto& [_, r] : recs) o.push_back(&r);
        return o;
    }
    std::expected<void, StoreError> add_provider(ProviderRecord r) override {
        provs[r.key].push_back(std::move(r));
        return {};
    }
    std::vector<ProviderRecord> providers(const Bytes& k) const override {
        auto it = provs.find(k);
        return it == provs.end() ? std::vector<ProviderRecord>{} : it->second;
    }
    std::vector<const ProviderRecord*> provided() const override { return {}; }
    void remove_provider(const Bytes&, const PeerId&) override {}
};

struct Node : Network {
    MemNet& net;
    PeerId id;
    Multiaddr addr;
    SimpleStore store;
    std::set<PeerId> links;
    std::unique_ptr<Kademlia> kad;
    std::vector<Event> events;
    std::set<Bytes> asked_keys;  // the keys of the FIND_NODE requests this node sent

    Node(MemNet& n, uint32_t i, Config cfg) : net(n), id(peer_n(i)), addr(addr_n(i)) {
        kad = std::make_unique<Kademlia>(net.io.get_executor(), id, store, *this, cfg);
        kad->set_event_handler([this](const Event& e) { events.push_back(e); });
        net.nodes[id] = this;
    }

    asio::awaitable<Result<Message>> request(PeerId peer, std::vector<Multiaddr>, Message msg,
                                             std::chrono::milliseconds timeout) override {
        co_await asio::post(net.io.get_executor(), asio::use_awaitable);
        if (msg.type == MessageType::FindNode) asked_keys.insert(msg.key);
        auto it = net.nodes.find(peer);
        if (it == net.nodes.end()) co_return fail(P2pError::Kind::NotConnected, "no such peer");
        if (net.silent.contains(peer)) {
            asio::steady_timer t(net.io.get_executor(), timeout);
            boost::system::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return fail(P2pError::Kind::Timeout, "silent");
        }
        Node* other = it->second;
        if (!links.contains(peer)) {
            links.insert(peer);
            other->links.insert(id);
            kad->on_connection_established(peer, other->addr);
            other->kad->on_connection_established(id, std::nullopt);
            // What identify would then tell the other side about our listen address.
            other->kad->add_address(id, addr);
        }
        kad->on_protocol_confirmed(peer);
        Reply r = other->kad->handle_request(id, msg);
        if (!r.response) {
            if (r.close) co_return fail(P2pError::Kind::Reset, "refused");
            co_return Message{};
        }
        // Through the wire format, as a real stream would carry it.
        co_return decode_message(encode_message(*r.response));
    }
    bool is_connected(const PeerId& p) const override { return links.contains(p); }
    std::vector<Multiaddr> local_addrs() const override { return {addr}; }

    template <class T>
    std::vector<T> of() const {
        std::vector<T> o;
        for (auto& e : events)
            if (auto* x = std::get_if<T>(&e)) o.push_back(*x);
        return o;
    }
};

Config fast_config() {
    Config c;
    c.request_timeout = std::chrono::milliseconds(300);
    c.query_timeout = std::chrono::milliseconds(3000);
    c.bootstrap_interval.reset();
    c.bucket_refresh_interval.reset();
    c.bootstrap_throttle.reset();
    c.k = 8;  // small buckets make a small network deep enough to need many hops
    c.replication_factor = 8;
    return c;
}

template <class F>
bool run_until(MemNet& n, F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) n.io.run_for(std::chrono::milliseconds(5));
    return done();
}

// A chain: node i knows only node i-1. Bootstraps make everyone find their neighbourhood.
std::vector<std::unique_ptr<Node>> chain(MemNet& net, uint32_t count, Config cfg = fast_config()) {
    std::vector<std::unique_ptr<Node>> nodes;
    for (uint32_t i = 0; i < count; ++i) {
        nodes.push_back(std::make_unique<Node>(net, i + 1, cfg));
        if (i > 0) nodes[i]->kad->add_address(nodes[i - 1]->id, nodes[i - 1]->addr);
    }
    for (auto& n : nodes) {
        if (n->kad->routing_table().empty()) continue;
        auto id = n->kad->bootstrap();
        EXPECT_TRUE(id);
        run_until(net, [&] { return !n->of<events::BootstrapFinished>().empty(); });
    }
    return nodes;
}

TEST(Kademlia, ClosestPeersConvergeToTheTrueNearest) {
    MemNet net;
    auto nodes = chain(net, 30);
    Bytes key = bytes("somewhere in the keyspace");
    KeyBytes target = KeyBytes::of(key);
    for (Node* from : {nodes.front().get(), nodes.back().get()}) {
        std::vector<PeerId> truth;
        for (auto& n : nodes)
            if (n->id != from->id) truth.push_back(n->id);
        std::sort(truth.begin(), truth.end(), [&](const PeerId& a, const PeerId& b) {
            return KeyBytes::of(a).distance(target) < KeyBytes::of(b).distance(target);
        });
        truth.resize(8);
        QueryId q = from->kad->get_closest_peers(key);
        ASSERT_TRUE(run_until(net, [&] { return !from->of<events::ClosestPeers>().empty(); }));
        auto r = from->of<events::ClosestPeers>().back();
        EXPECT_EQ(r.id, q);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.peers, truth);
    }
}

TEST(Kademlia, RecordPutAtOneEndIsFoundAtTheOtherAndCached) {
    MemNet net;
    auto nodes = chain(net, 30);
    Node& a = *nodes.front();
    Bytes key = bytes("/mw/record-1");
    auto put = a.kad->put_record(Record{key, bytes("value-1"), std::nullopt, std::nullopt});
    ASSERT_TRUE(put);
    ASSERT_TRUE(run_until(net, [&] { return !a.of<events::PutRecordResult>().empty(); }));
    EXPECT_GE(a.of<events::PutRecordResult>()[0].stored_at, 1u);
    EXPECT_EQ(a.store.get(key)->publisher, a.id);

    size_t holders = 0;
    Node* asker = nullptr;
    for (auto& n : nodes) {
        holders += n->store.get(key) ? 1 : 0;
        if (!n->store.get(key)) asker = n.get();
    }
    EXPECT_GE(holders, 2u);
    EXPECT_LE(holders, 9u);  // ours and the K closest at most
    ASSERT_NE(asker, nullptr);
    Node& z = *asker;
    QueryId q = z.kad->get_record(key);
    ASSERT_TRUE(run_until(net, [&] {
        return !z.of<events::GetRecordFinished>().empty() || !z.of<events::GetRecordNotFound>().empty();
    }));
    auto found = z.of<events::FoundRecord>();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].id, q);
    EXPECT_EQ(found[0].record.value, bytes("value-1"));
    EXPECT_TRUE(found[0].peer.has_value());
    EXPECT_EQ(z.of<events::GetRecordFinished>().size(), 1u);
}

TEST(Kademlia, CachingStoresAtNearestPeerThatLackedTheRecord) {
    MemNet net;
    auto nodes = chain(net, 25);
    Bytes key = bytes("/mw/cached");
    KeyBytes target = KeyBytes::of(key);
    std::vector<Node*> by_distance;
    for (auto& n : nodes) by_distance.push_back(n.get());
    std::sort(by_distance.begin(), by_distance.end(), [&](Node* a, Node* b) {
        return KeyBytes::of(a->id).distance(target) < KeyBytes::of(b->id).distance(target);
    });
    // Only the 5th nearest holds the record; the asker is the farthest.
    Node* holder = by_distance[4];
    Node* asker = by_distance.back();
    holder->store.put(Record{key, bytes("v"), std::nullopt, std::nullopt});
    asker->kad->get_record(key);
    ASSERT_TRUE(run_until(net, [&] { return !asker->of<events::GetRecordFinished>().empty(); }));
    ASSERT_TRUE(run_until(net, [&] { return by_distance[0]->store.get(key) != nullptr; }, std::chrono::seconds(2)));
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(by_distance[i]->store.get(key), nullptr) << i;
}

TEST(Kademlia, MissingRecordEndsNotFoundAndLocalRecordIsReportedFirst) {
    MemNet net;
    auto nodes = chain(net, 10);
    Node& a = *nodes[3];
    a.kad->get_record(bytes("/mw/nothing"));
    ASSERT_TRUE(run_until(net, [&] { return !a.of<events::GetRecordNotFound>().empty(); }));
    EXPECT_TRUE(a.of<events::FoundRecord>().empty());

    a.store.put(Record{bytes("/mw/local"), bytes("here"), std::nullopt, std::nullopt});
    QueryId q = a.kad->get_record(bytes("/mw/local"));
    ASSERT_TRUE(run_until(net, [&] { return !a.of<events::GetRecordFinished>().empty(); }));
    auto f = a.of<events::FoundRecord>();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0].id, q);
    EXPECT_FALSE(f[0].peer.has_value());
}

TEST(Kademlia, SilentPeersTimeOutTheQuery) {
    MemNet net;
    Config cfg = fast_config();
    cfg.query_timeout = std::chrono::milliseconds(500);
    cfg.request_timeout = std::chrono::milliseconds(2000);
    auto nodes = chain(net, 6, cfg);
    for (size_t i = 0; i + 1 < nodes.size(); ++i) net.silent.insert(nodes[i]->id);
    Node& z = *nodes.back();
    z.kad->get_record(bytes("/mw/x"));
    ASSERT_TRUE(run_until(net, [&] { return !z.of<events::GetRecordFailed>().empty(); }));
    EXPECT_EQ(z.of<events::GetRecordFailed>()[0].reason, "Timeout");
    EXPECT_TRUE(z.of<events::GetRecordNotFound>().empty());
}

TEST(Kademlia, RecordsThatCannotTravelAreRefused) {
    MemNet net;
    Node a(net, 1, fast_config());
    auto r = a.kad->put_record(Record{bytes("k"), Bytes(16380, 'x'), std::nullopt, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StoreError::MessageTooLarge);
    EXPECT_EQ(a.store.get(bytes("k")), nullptr);
    EXPECT_TRUE(a.kad->put_record(Record{bytes("k"), Bytes(16000, 'x'), std::nullopt, std::nullopt}));
}

TEST(Kademlia, InboundRequestsAreAnsweredOrRefused) {
    MemNet net;
    Node a(net, 1, fast_config());
    PeerId b = peer_n(2);
    for (uint32_t n = 10; n < 60; ++n) a.kad->add_address(peer_n(n), addr_n(n));

    Reply ping = a.kad->handle_request(b, Message{MessageType::Ping, {}, std::nullopt, {}, {}});
    ASSERT_TRUE(ping.response);
    EXPECT_EQ(ping.response->type, MessageType::Ping);

    Reply find = a.kad->handle_request(b, Message{MessageType::FindNode, peer_n(3).bytes(), std::nullopt, {}, {}});
    ASSERT_TRUE(find.response);
    EXPECT_EQ(find.response->closer_peers.size(), 8u);

    // A record under another key than the message's is refused and closes the stream.
    Reply bad = a.kad->handle_request(b, Message{MessageType::PutValue, bytes("k1"), WireRecord{bytes("k2"), bytes("v")}, {}, {}});
    EXPECT_TRUE(bad.close);
    EXPECT_EQ(a.store.get(bytes("k1")), nullptr);
    EXPECT_EQ(a.store.get(bytes("k2")), nullptr);

    Message put{MessageType::PutValue, bytes("k1"), WireRecord{bytes("k1"), bytes("v")}, {}, {}};
    Reply ok = a.kad->handle_request(b, put);
    ASSERT_TRUE(ok.response);
    EXPECT_EQ(*ok.response, put);
    ASSERT_NE(a.store.get(bytes("k1")), nullptr);
    EXPECT_FALSE(a.store.get(bytes("k1"))->publisher);
    EXPECT_TRUE(a.store.get(bytes("k1"))->expires);

    Reply get = a.kad->handle_request(b, Message{MessageType::GetValue, bytes("k1"), std::nullopt, {}, {}});
    ASSERT_TRUE(get.response && get.response->record);
    EXPECT_EQ(get.response->record->value, bytes("v"));

    // Providers: only the sender itself is recorded; no answer is sent.
    Message add{MessageType::AddProvider, bytes("cid"), std::nullopt, {},
                {KadPeer{b, {addr_n(2)}, ConnectionType::Connected}, KadPeer{peer_n(3), {addr_n(3)}, ConnectionType::Connected}}};
    Reply added = a.kad->handle_request(b, add);
    EXPECT_FALSE(added.response);
    EXPECT_FALSE(added.close);
    Reply provs = a.kad->handle_request(peer_n(4), Message{MessageType::GetProviders, bytes("cid"), std::nullopt, {}, {}});
    ASSERT_TRUE(provs.response);
    ASSERT_EQ(provs.response->provider_peers.size(), 1u);
    EXPECT_EQ(provs.response->provider_peers[0].id, b);
}

TEST(Kademlia, AnotherPeersPutLeavesTheNodesOwnRecord) {
    MemNet net;
    Node a(net, 1, fast_config());
    PeerId b = peer_n(2);
    ASSERT_TRUE(a.kad->put_record(Record{bytes("blob"), bytes("a seeds it"), std::nullopt, std::nullopt}));
    Reply put = a.kad->handle_request(b, Message{MessageType::PutValue, bytes("blob"), WireRecord{bytes("blob"), bytes("b seeds it")}, {}, {}});
    EXPECT_FALSE(put.response);
    EXPECT_TRUE(put.close);
    Reply get = a.kad->handle_request(peer_n(3), Message{MessageType::GetValue, bytes("blob"), std::nullopt, {}, {}});
    ASSERT_TRUE(get.response && get.response->record);
    EXPECT_EQ(get.response->record->value, bytes("a seeds it"));

    // A record held for others is still replaced by a newer one.
    Message first{MessageType::PutValue, bytes("other"), WireRecord{bytes("other"), bytes("v1")}, {}, {}};
    Message second{MessageType::PutValue, bytes("other"), WireRecord{bytes("other"), bytes("v2")}, {}, {}};
    ASSERT_TRUE(a.kad->handle_request(b, first).response);
    ASSERT_TRUE(a.kad->handle_request(peer_n(3), second).response);
    ASSERT_NE(a.store.get(bytes("other")), nullptr);
    EXPECT_EQ(a.store.get(bytes("other"))->value, bytes("v2"));
}

TEST(Kademlia, AnswersAreTrimmedToFitOneMessage) {
    MemNet net;
    Node a(net, 1, fast_config());
    for (uint32_t n = 10; n < 400; ++n) {
        for (uint32_t j = 0; j < 20; ++j) a.kad->add_address(peer_n(n), addr_n(n * 20 + j));
    }
    Message put{MessageType::PutValue, bytes("big"), WireRecord{bytes("big"), Bytes(15000, 'v')}, {}, {}};
    ASSERT_TRUE(a.kad->handle_request(peer_n(2), put).response);
    Reply get = a.kad->handle_request(peer_n(2), Message{MessageType::GetValue, bytes("big"), std::nullopt, {}, {}});
    ASSERT_TRUE(get.response && get.response->record);
    EXPECT_LE(encode_message(*get.response).size(), max_message_size);
    EXPECT_LT(get.response->closer_peers.size(), 8u);
}

TEST(Kademlia, ConnectedPeerSpeakingTheProtocolEntersTheTable) {
    MemNet net;
    Node a(net, 1, fast_config());
    // Inbound connection: no address to reach it by, so it stays out.
    a.kad->on_connection_established(peer_n(2), std::nullopt);
    a.kad->on_remote_protocols(peer_n(2), {"/ipfs/kad/1.0.0"});
    EXPECT_EQ(a.kad->routing_table().find(peer_n(2)), nullptr);
    // Dialled, but not speaking the protocol: out.
    a.kad->on_connection_established(peer_n(3), addr_n(3));
    a.kad->on_remote_protocols(peer_n(3), {"/ipfs/ping/1.0.0"});
    EXPECT_EQ(a.kad->routing_table().find(peer_n(3)), nullptr);
    // Dialled and speaking it: in, connected, with the dialled address.
    a.kad->on_remote_protocols(peer_n(3), {"/ipfs/ping/1.0.0", "/ipfs/kad/1.0.0"});
    auto* e = a.kad->routing_table().find(peer_n(3));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, NodeStatus::Connected);
    EXPECT_EQ(e->addresses, std::vector<Multiaddr>{addr_n(3)});
    a.kad->on_connection_closed(peer_n(3), 0);
    EXPECT_EQ(a.kad->routing_table().find(peer_n(3))->status, NodeStatus::Disconnected);
    EXPECT_FALSE(a.kad->bootstrap() == std::unexpected(BootstrapError::NoKnownPeers));
    Node lone(net, 9, fast_config());
    EXPECT_EQ(lone.kad->bootstrap().error(), BootstrapError::NoKnownPeers);
}

TEST(Kademlia, ABootstrapWaitsUntilNewEntriesPause) {
    MemNet net;
    Config cfg = fast_config();
    cfg.bootstrap_throttle = std::chrono::milliseconds(250);
    auto nodes = chain(net, 6, fast_config());
    Node a(net, 100, cfg);
    // A new entry every 100 ms: each postpones the walk, which comes once they pause.
    for (auto& n : nodes) {
        a.kad->add_address(n->id, n->addr);
        net.io.run_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(a.of<events::BootstrapFinished>().empty());
    ASSERT_TRUE(run_until(net, [&] { return !a.of<events::BootstrapFinished>().empty(); }, std::chrono::seconds(3)));
    net.io.run_for(std::chrono::milliseconds(400));
    EXPECT_EQ(a.of<events::BootstrapFinished>().size(), 1u);
}

TEST(Kademlia, NewRoutingEntriesTriggerOneMergedBootstrapWhileTheTableFills) {
    MemNet net;
    Config cfg = fast_config();
    cfg.bootstrap_throttle = std::chrono::milliseconds(100);
    auto nodes = chain(net, 16, fast_config());
    Node a(net, 100, cfg);
    for (auto& n : nodes) a.kad->add_address(n->id, n->addr);
    ASSERT_TRUE(run_until(net, [&] { return !a.of<events::BootstrapFinished>().empty(); }, std::chrono::seconds(3)));
    net.io.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(a.of<events::BootstrapFinished>().size(), 1u);
    // Once the table holds more than a bucket, a new entry starts no walk.
    ASSERT_GT(a.kad->routing_table().size(), cfg.k);
    Node late(net, 300, fast_config());
    a.kad->add_address(late.id, late.addr);
    net.io.run_for(std::chrono::milliseconds(500));
    EXPECT_EQ(a.of<events::BootstrapFinished>().size(), 1u);
}

}  // namespace

namespace {

TEST(Kademlia, ReplicationSpreadsHeldRecordsAndDropsExpiredOnes) {
    MemNet net;
    Config cfg = fast_config();
    cfg.replication_interval = std::chrono::milliseconds(400);
    auto nodes = chain(net, 12, cfg);
    Node& holder = *nodes[5];
    Bytes key = bytes("/mw/held");
    holder.store.put(Record{key, bytes("v"), std::nullopt, Clock::now() + std::chrono::hours(1)});
    holder.store.put(Record{bytes("/mw/stale"), bytes("old"), std::nullopt, Clock::now() - std::chrono::seconds(1)});
    ASSERT_TRUE(run_until(net, [&] {
        size_t n = 0;
        for (auto& x : nodes) n += x->store.get(key) ? 1 : 0;
        return n >= 5;
    }));
    EXPECT_EQ(holder.store.get(bytes("/mw/stale")), nullptr);
    for (auto& x : nodes) EXPECT_EQ(x->store.get(bytes("/mw/stale")), nullptr);
}

TEST(Kademlia, PublicationRenewsAndRepublishesOwnRecords) {
    MemNet net;
    Config cfg = fast_config();
    cfg.publication_interval = std::chrono::milliseconds(600);
    auto nodes = chain(net, 10, cfg);
    Node& a = *nodes[0];
    Bytes key = bytes("/mw/mine");
    ASSERT_TRUE(a.kad->put_record(Record{key, bytes("v"), std::nullopt, std::nullopt}));
    ASSERT_TRUE(run_until(net, [&] { return !a.of<events::PutRecordResult>().empty(); }));
    Instant first_expiry = *a.store.get(key)->expires;
    for (size_t i = 1; i < nodes.size(); ++i) nodes[i]->store.remove(key);
    // A store of the first put still on its way may land after the removal: wait for the
    // republication itself (the publisher's own copy renewed), not just for any copy.
    ASSERT_TRUE(run_until(net, [&] {
        if (!(*a.store.get(key)->expires > first_expiry)) return false;
        for (size_t i = 1; i < nodes.size(); ++i)
            if (nodes[i]->store.get(key)) return true;
        return false;
    }));
    EXPECT_GT(*a.store.get(key)->expires, first_expiry);
    EXPECT_EQ(a.store.get(key)->publisher, a.id);
}

TEST(Kademlia, ASecondBootstrapWithinTheIntervalWalksOnlyTheOwnId) {
    MemNet net;
    auto nodes = chain(net, 30, fast_config());
    for (bool with_interval : {true, false}) {
        Config cfg = fast_config();
        if (with_interval) cfg.bucket_refresh_interval = std::chrono::hours(1);  // never due in the test
        Node a(net, with_interval ? 200 : 201, cfg);
        for (auto& n : nodes) a.kad->add_address(n->id, n->addr);
        for (size_t round = 1; round <= 2; ++round) {
            a.asked_keys.clear();
            ASSERT_TRUE(a.kad->bootstrap());
            ASSERT_TRUE(run_until(net, [&] { return a.of<events::BootstrapFinished>().size() == round; }));
            const std::set<Bytes> own{Bytes(a.id.bytes().begin(), a.id.bytes().end())};
            if (round == 1 || !with_interval)
                EXPECT_GT(a.asked_keys.size(), 1u) << "round " << round;  // the own id and the buckets
            else
                EXPECT_EQ(a.asked_keys, own);
        }
    }
}

// The bucket a key falls in, seen from `from`: 255 minus the leading zero bits of the XOR of the
// SHA-256 digests.
int bucket_of(const PeerId& from, std::span<const uint8_t> key) {
    auto a = mw_core::crypto::sha256(from.bytes()), b = mw_core::crypto::sha256(key);
    for (size_t i = 0; i < a.size(); ++i)
        if (uint8_t x = a[i] ^ b[i]) return 255 - static_cast<int>(i * 8 + std::countl_zero(x));
    return -1;
}

TEST(Kademlia, ABootstrapDoesNotWalkAFullBucket) {
    // Time-outs far above any answer's time even on a loaded machine: a request that timed out
    // would take its peer out of the table, and the bucket would no longer be full.
    Config cfg = fast_config();
    cfg.request_timeout = std::chrono::seconds(5);
    cfg.query_timeout = std::chrono::seconds(30);
    MemNet net;
    auto nodes = chain(net, 40, cfg);
    Node a(net, 300, cfg);
    std::map<int, size_t> per_bucket;
    for (auto& n : nodes) {
        a.kad->add_address(n->id, n->addr);
        ++per_bucket[bucket_of(a.id, n->id.bytes())];
    }
    std::set<int> full;
    for (auto [b, count] : per_bucket)
        if (count >= cfg.k) full.insert(b);
    ASSERT_FALSE(full.empty()) << "the fixture needs a full bucket";
    ASSERT_TRUE(a.kad->bootstrap());
    ASSERT_TRUE(run_until(net, [&] { return !a.of<events::BootstrapFinished>().empty(); }));
    const Bytes own(a.id.bytes().begin(), a.id.bytes().end());
    size_t walked = 0;
    for (const auto& key : a.asked_keys) {
        if (key == own) continue;
        ++walked;
        EXPECT_FALSE(full.contains(bucket_of(a.id, key))) << "walked full bucket " << bucket_of(a.id, key);
    }
    EXPECT_GT(walked, 0u);  // the buckets that are not full still are
}

// ---- one walk, answer by answer ----

// Holds every request until the test answers it. Between two answers the member does all it
// would, so each request it sent can be checked against what it had been told by then.
struct HeldNet final : Network {
    struct Held {
        PeerId peer;
        Message msg;
        std::unique_ptr<asio::steady_timer> gate;
        std::optional<Result<Message>> answer;
    };
    asio::io_context& io;
    std::vector<std::shared_ptr<Held>> held;  // in the order sent
    explicit HeldNet(asio::io_context& i) : io(i) {}

    asio::awaitable<Result<Message>> request(PeerId peer, std::vector<Multiaddr>, Message msg,
                                             std::chrono::milliseconds) override {
        auto h = std::make_shared<Held>();
        h->peer = peer;
        h->msg = std::move(msg);
        h->gate = std::make_unique<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        held.push_back(h);
        boost::system::error_code ec;
        co_await h->gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return std::move(*h->answer);
    }
    bool is_connected(const PeerId&) const override { return false; }
    std::vector<Multiaddr> local_addrs() const override { return {}; }
};

TEST(Kademlia, AWalkAsksTheNearestNotAskedWithinItsWidthAndEndsOnceTheNearestAnswered) {
    struct Case {
        size_t k, parallelism;
        uint32_t seed;
    };
    for (const Case c : {Case{8, 3, 1}, Case{8, 3, 2}, Case{20, 3, 3}, Case{4, 1, 4}, Case{6, 2, 5}}) {
        SCOPED_TRACE("k " + std::to_string(c.k) + ", parallelism " + std::to_string(c.parallelism) + ", seed " +
                     std::to_string(c.seed));
        std::mt19937 rng(c.seed);
        asio::io_context io;
        HeldNet net(io);
        SimpleStore store;
        Config cfg = fast_config();
        cfg.k = c.k;
        cfg.parallelism = c.parallelism;
        cfg.request_timeout = std::chrono::hours(1);  // only the test ends a request
        cfg.query_timeout = std::chrono::hours(2);
        const PeerId local = peer_n(c.seed * 1000);
        std::vector<Event> events;
        Kademlia member(io.get_executor(), local, store, net, cfg);
        member.set_event_handler([&](const Event& e) { events.push_back(e); });

        const Bytes key = bytes("where the walk goes " + std::to_string(c.seed));
        using Dist = std::array<uint8_t, 32>;
        const auto target = mw_core::crypto::sha256(key);
        auto dist = [&](const PeerId& p) {
            auto h = mw_core::crypto::sha256(p.bytes());
            Dist d;
            for (size_t i = 0; i < 32; ++i) d[i] = h[i] ^ target[i];
            return d;
        };
        std::vector<PeerId> universe;
        for (uint32_t i = 1; i <= 400; ++i) universe.push_back(peer_n(c.seed * 1000 + i));
        for (size_t i = 0; i < 40; ++i) member.add_address(universe[i], addr_n(static_cast<uint32_t>(i)));

        // What the member was told, by distance (compared byte by byte), and what became of each.
        enum class St { NotAsked, Out, Answered, Failed };
        std::map<Dist, std::pair<PeerId, St>> known;
        {
            std::vector<std::pair<Dist, PeerId>> in_table;
            for (const auto& p : universe)
                if (member.routing_table().find(p)) in_table.emplace_back(dist(p), p);
            std::sort(in_table.begin(), in_table.end());
            ASSERT_GE(in_table.size(), c.k);
            for (size_t i = 0; i < c.k; ++i) known.emplace(in_table[i].first, std::pair{in_table[i].second, St::NotAsked});
        }
        auto settle = [&] {
            for (;;) {
                io.restart();
                if (io.poll() == 0) break;
            }
        };
        auto ended = [&] {
            for (const auto& e : events)
                if (std::holds_alternative<events::ClosestPeers>(e)) return true;
            return false;
        };
        // The walk's end, by its rule: the K nearest that answered come before anyone still out
        // or not asked (failed peers skipped), or nobody is out and nobody is left to ask.
        auto should_end = [&] {
            size_t answered = 0;
            bool open = false;
            for (const auto& [_, v] : known) {
                if (v.second == St::Answered && ++answered >= c.k) return true;
                if (v.second == St::Out || v.second == St::NotAsked) {
                    open = true;
                    break;
                }
            }
            return !open;
        };

        member.get_closest_peers(key);
        size_t seen = 0, answers = 0, stalls = 0;
        bool stopped = false;
        std::vector<size_t> out;  // indices into net.held
        while (!stopped) {
            settle();
            ASSERT_EQ(ended(), should_end());
            if (ended()) {
                ASSERT_EQ(seen, net.held.size()) << "asked more after the walk's end";
                break;
            }
            for (; seen < net.held.size(); ++seen) {
                const auto& h = *net.held[seen];
                EXPECT_EQ(h.msg.type, MessageType::FindNode);
                EXPECT_EQ(h.msg.key, key);
                auto first = std::find_if(known.begin(), known.end(),
                                          [](const auto& kv) { return kv.second.second == St::NotAsked; });
                ASSERT_NE(first, known.end()) << "asked someone it was not told of";
                ASSERT_EQ(h.peer, first->second.first) << "request " << seen << " is not to the nearest not asked yet";
                first->second.second = St::Out;
                out.push_back(seen);
            }
            const bool left = std::any_of(known.begin(), known.end(),
                                          [](const auto& kv) { return kv.second.second == St::NotAsked; });
            ASSERT_LE(out.size(), c.k);
            if (left) {
                ASSERT_GE(out.size(), c.parallelism) << "room left unused while peers were left to ask";
                stalls += out.size() > c.parallelism;
            }
            ASSERT_FALSE(out.empty());
            // Answer one request still out, chosen at random; some fail.
            const size_t pick = rng() % out.size();
            auto& h = *net.held[out[pick]];
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(pick));
            auto& entry = known.at(dist(h.peer));
            if (rng() % 6 == 0) {
                h.answer = fail(P2pError::Kind::Reset, "refused");
                entry.second = St::Failed;
            } else {
                Message m{MessageType::FindNode, key, std::nullopt, {}, {}};
                const bool far = rng() % 3 == 0;  // some answers make no progress
                const Dist mine = dist(h.peer);
                std::vector<PeerId> pool;
                for (const auto& p : universe)
                    if (far || dist(p) < mine) pool.push_back(p);
                if (rng() % 5 == 0) pool.push_back(local);
                std::shuffle(pool.begin(), pool.end(), rng);
                if (pool.size() > c.k) pool.resize(c.k);
                for (const auto& p : pool) {
                    m.closer_peers.push_back(KadPeer{p, {addr_n(7)}, ConnectionType::NotConnected});
                    if (p != local) known.try_emplace(dist(p), std::pair{p, St::NotAsked});
                }
                h.answer = std::move(m);
                entry.second = St::Answered;
            }
            ++answers;
            h.gate->cancel();
            stopped = answers > 2000;
        }
        ASSERT_TRUE(ended());
        EXPECT_GT(answers, c.k);
        if (c.parallelism < c.k) {
            EXPECT_GT(stalls, 0u);  // the far answers widened the walk at least once
        }
        std::vector<PeerId> nearest;
        for (const auto& [_, v] : known)
            if (v.second == St::Answered && nearest.size() < c.k) nearest.push_back(v.first);
        for (const auto& e : events)
            if (auto* r = std::get_if<events::ClosestPeers>(&e)) {
                EXPECT_FALSE(r->timed_out);
                EXPECT_EQ(r->peers, nearest);
            }
        // The requests still out end; the member ignores their answers.
        for (size_t i : out) {
            net.held[i]->answer = fail(P2pError::Kind::Reset, "late");
            net.held[i]->gate->cancel();
        }
        settle();
        EXPECT_EQ(net.held.size(), seen);
    }
}

}  // namespace
