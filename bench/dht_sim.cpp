// A network of N nodes in one process: each node is the node's own Kademlia member over its own
// bounded record store, on an in-memory network with a virtual clock, so a simulated hour of
// 10,000 nodes takes minutes. The seeds answer the peer exchange with the node's own answer
// record and peer book. Nodes leave and join (churn), some with a new identity; every node
// publishes one record, and a sample of nodes looks records up each minute. It prints look-up
// hops and success, records found, DHT bytes per node and minute (encoded message sizes) and the
// load on each seed.
//
//   dht_sim --nodes N [--seeds 3] [--warmup-minutes 10] [--minutes 10] [--churn 0.05]
//           [--lookups-per-minute L] [--rng-seed S] [--drop-all] [--check]
// --drop-all: a broken network, where every DHT message and exchange answer is lost (for a test
// that --check sees it).
// --check: exit status 1 unless at least 95 % of the look-ups found their record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mw_core/identity.hpp"
#include "mw_core/crypto.hpp"
#include "mw_daemon/node/exchange_answer.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "mw_dht/record_store.hpp"
#include "mw_p2p/kad/clock.hpp"
#include "mw_p2p/kad/kademlia.hpp"
#include "mw_p2p/kad/message.hpp"

namespace asio = boost::asio;
namespace kad = mw_p2p::kad;
using kad::Bytes;
using kad::Instant;
using kad::MemberClock;
using kad::MemberTimer;
using kad::Message;
using mw_p2p::Multiaddr;
using mw_p2p::PeerId;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

namespace {

struct Options {
    size_t nodes = 1000;
    size_t seeds = 3;
    int warmup_minutes = 10;
    int minutes = 10;
    double churn = 0.05;  // share of the nodes that leave (and as many join) each minute
    size_t lookups_per_minute = 0;  // 0: max(20, nodes / 50)
    uint64_t rng_seed = 1;
    bool check = false;
    bool drop_all = false;
};

// The daemon's gossip settings, as its gossip task has them.
constexpr auto kGossipPause = 30s;
constexpr auto kGossipShortPause = 2s;
constexpr size_t kSeedRounds = 8;
constexpr size_t kMaxAnswerPeers = 128;
constexpr size_t kLearntDialsPerTurn = 2;
constexpr auto kMeshInterval = 60s;
// The swarm's connection settings, as the node sets them.
constexpr size_t kTrimAbove = 64, kTrimTo = 48, kMaxIncoming = 128;
constexpr auto kTrimGrace = 60s, kIdleTimeout = 600s, kIncomingRoomAfter = 10s;

// The simulation's maps hash an id by its last eight bytes: random in every Ed25519 id, and far
// cheaper than a hash of every byte, which the maps redo on each step of a bucket's chain.
struct IdHash {
    size_t operator()(const PeerId& p) const noexcept {
        const auto& b = p.bytes();
        uint64_t h = 0;
        if (b.size() >= 8) std::memcpy(&h, b.data() + b.size() - 8, 8);
        else for (uint8_t x : b) h = (h << 8) | x;
        return h;
    }
};
template <class V>
using IdMap = std::unordered_map<PeerId, V, IdHash>;

size_t rss_kib();

size_t prefixed(size_t n) {  // a message on a stream: an unsigned-varint length first
    size_t v = 1;
    for (size_t x = n; x >= 0x80; x >>= 7) ++v;
    return n + v;
}

struct Counter {
    uint64_t requests = 0, bytes_in = 0, bytes_out = 0;
};

struct Identity {
    PeerId id;
    Multiaddr addr;
    std::string entry;  // its known-peer entry, as identify would make it known
    Bytes record_key;
    bool online = false;
    bool published = false;  // its record was put at one peer at least
};

struct Sim;

struct Lookup {
    Bytes key;
    Instant started;
    IdMap<int> depth;  // hops from the asking node, by peer told of
    int hops = -1;                          // of the first answer with the record
    uint64_t requests = 0;
    bool counted = false;  // inside the measured window
};

struct Endpoint final : kad::Network, std::enable_shared_from_this<Endpoint> {
    struct Conn {
        Instant opened, used;
        bool incoming;
    };

    Sim& sim;
    size_t slot;
    PeerId id;
    Multiaddr addr;
    bool alive = true;
    bool is_seed = false;
    size_t seed_cursor = 0;
    IdMap<Conn> conns;
    size_t incoming = 0;  // of conns
    // No connection can be idle long enough to close before this: uses only move it later, so
    // the upkeep passes a node by until then.
    Instant idle_due = Instant::max();
    Instant no_room_until{};  // at the incoming limit, no incoming connection is idle enough to give way before
    std::unordered_map<kad::QueryId, Lookup> lookups;
    std::unique_ptr<mw_dht::store::BoundedStore> store;
    std::unique_ptr<kad::Kademlia> member;

    Endpoint(Sim& s, size_t slot_, const Identity& ident);
    asio::awaitable<mw_p2p::Result<Message>> request(PeerId peer, std::vector<Multiaddr> addrs, Message msg,
                                                     ms timeout) override;
    bool is_connected(const PeerId& p) const override { return conns.contains(p); }
    std::vector<Multiaddr> local_addrs() const override { return {addr}; }
    void on_event(const kad::Event& e);
    Lookup* lookup_for(const Bytes& key) {
        for (auto& [_, l] : lookups)
            if (l.key == key) return &l;
        return nullptr;
    }
};

struct Seed {
    size_t slot;
    std::vector<std::string> known;  // the node's peer book
    marrowfen::api::SeenMap seen;
    std::string answer;  // the exchange body of this turn, built once a turn
    // The body as the node's reader reads it: the same for every requester of the turn, so read once.
    std::shared_ptr<const std::optional<marrowfen::api::PeerExchangeResponse>> read;
    Instant answer_until{};
    Counter dht, exchange;
};

struct Totals {
    Counter dht, exchange;  // sent and received by every node in the window
    uint64_t lookups = 0, found = 0, failed = 0, timed_out = 0;
    std::vector<int> hops;
    std::vector<double> latency_s;
    std::vector<uint64_t> requests_per_lookup;
    uint64_t puts = 0, put_ok = 0;
    uint64_t joins = 0, leaves = 0, new_identities = 0;
    double node_minutes = 0;
};

struct Sim {
    Options opt;
    asio::io_context io;
    std::mt19937_64 rng;
    std::vector<Identity> idents;
    IdMap<size_t> slot_of;
    IdMap<std::shared_ptr<Endpoint>> online;
    std::vector<Seed> seeds;
    std::deque<std::pair<Instant, std::shared_ptr<Endpoint>>> graveyard;  // freed once no request can reach them
    std::vector<size_t> offline;  // identities that may rejoin, longest offline first
    Totals t;
    bool measuring = false;
    Instant start;
    std::chrono::steady_clock::time_point wall0;
    uint64_t all_requests = 0, refused = 0;  // since the start, for the progress lines

    explicit Sim(Options o) : opt(o), rng(o.rng_seed) {}

    Instant now() const { return MemberClock::now(); }
    bool broken() const { return opt.drop_all; }
    // One way, 10 to 60 ms on a 5 ms grid: the member's own intervals are whole multiples of it,
    // so every event falls on the grid and the clock makes few, larger jumps.
    ms latency() { return ms(5 * std::uniform_int_distribution<int>(2, 12)(rng)); }
    // The simulation's own waits (most of all waits: every message's flight) stay in a queue of its
    // own rather than the io_context's timers, which rearm a timerfd whenever the earliest changes.
    struct Wake {
        Instant at;
        uint64_t seq;
        std::move_only_function<void()> resume;
    };
    struct Later {
        bool operator()(const Wake& a, const Wake& b) const { return a.at != b.at ? a.at > b.at : a.seq > b.seq; }
    };
    std::vector<Wake> wakes;  // a heap, earliest first
    uint64_t wake_seq = 0;
    asio::awaitable<void> delay(ms d) {
        auto park = [this, d](auto handler) {
            wakes.push_back(Wake{now() + d, wake_seq++, std::move(handler)});
            std::push_heap(wakes.begin(), wakes.end(), Later{});
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park, asio::use_awaitable);
    }
    // Resumes, through the io_context, every wait due by the clock; false when none was.
    bool wake_due() {
        bool any = false;
        while (!wakes.empty() && wakes.front().at <= now()) {
            std::pop_heap(wakes.begin(), wakes.end(), Later{});
            asio::post(io, std::move(wakes.back().resume));
            wakes.pop_back();
            any = true;
        }
        return any;
    }
    Seed* seed_at(size_t slot) {
        for (auto& s : seeds)
            if (s.slot == slot) return &s;
        return nullptr;
    }

    size_t new_identity() {
        std::array<uint8_t, 32> key{};
        mw_core::crypto::random_bytes(key);
        Identity ident;
        ident.id = PeerId::from_ed25519(key);
        size_t slot = idents.size();
        char ip[32];
        std::snprintf(ip, sizeof ip, "10.%zu.%zu.%zu", (slot >> 16) & 255, (slot >> 8) & 255, slot & 255);
        ident.addr = *Multiaddr::from_ip_port(ip, 4001);
        mw_core::PeerId node_id(key);
        ident.entry = ident.addr.to_string() + "/p2p/" + ident.id.to_base58() + "/mf/" + node_id.to_string() + "/api/7878";
        std::string k = "mf-sim/record/" + std::to_string(slot);
        auto h = mw_core::crypto::sha256(std::string_view(k));
        ident.record_key.assign(h.begin(), h.end());
        slot_of[ident.id] = slot;
        idents.push_back(std::move(ident));
        return slot;
    }

    Endpoint* find(const PeerId& p) {
        auto it = online.find(p);
        return it == online.end() ? nullptr : it->second.get();
    }

    // A connection as the swarm would make it: the dialled side learns the dialler's listen address
    // from identify, both confirm the protocol. False when the other side refuses it.
    bool connect(Endpoint& from, Endpoint& to) {
        if (from.conns.contains(to.id)) return true;
        Instant t0 = now();
        if (to.incoming >= kMaxIncoming) {
            // At the incoming limit, the incoming connection idle longest gives way, if idle long enough.
            // The oldest use among incoming connections only grows, so a scan that found none idle
            // enough tells when the next one can be: no scan before then.
            if (t0 < to.no_room_until) return false;
            auto victim = to.conns.end();
            for (auto it = to.conns.begin(); it != to.conns.end(); ++it)
                if (it->second.incoming && (victim == to.conns.end() || it->second.used < victim->second.used)) victim = it;
            if (victim == to.conns.end()) return false;
            if (t0 - victim->second.used < kIncomingRoomAfter) {
                to.no_room_until = victim->second.used + kIncomingRoomAfter;
                return false;
            }
            PeerId old = victim->first;  // erased with the entry
            disconnect(to, old);
        }
        from.conns[to.id] = {t0, t0, false};
        to.conns[from.id] = {t0, t0, true};
        from.idle_due = std::min(from.idle_due, t0 + kIdleTimeout);
        to.idle_due = std::min(to.idle_due, t0 + kIdleTimeout);
        ++to.incoming;
        std::vector<std::string> protos{kad::protocol_name};
        from.member->on_connection_established(to.id, to.addr);
        to.member->on_connection_established(from.id, std::nullopt);
        to.member->add_address(from.id, from.addr);
        from.member->on_remote_protocols(to.id, protos);
        to.member->on_remote_protocols(from.id, protos);
        if (Seed* s = seed_at(to.slot))
            marrowfen::api::push_known_peer(s->known, s->seen, idents[from.slot].entry, true, t0);
        return true;
    }

    void disconnect(Endpoint& a, const PeerId& b) {
        auto it = a.conns.find(b);
        if (it == a.conns.end()) return;
        a.incoming -= it->second.incoming;
        a.conns.erase(it);
        if (a.member) a.member->on_connection_closed(b, 0);
        Endpoint* o = find(b);
        if (!o) return;
        auto back = o->conns.find(a.id);
        if (back == o->conns.end()) return;
        o->incoming -= back->second.incoming;
        o->conns.erase(back);
        if (o->member) o->member->on_connection_closed(a.id, 0);
    }

    // The swarm's upkeep: idle connections close; above the bound, the idle-longest ones past the
    // grace go down to the lower mark.
    void trim(Endpoint& e) {
        Instant t0 = now();
        if (t0 >= e.idle_due) {
            std::vector<PeerId> gone;
            Instant due = Instant::max();
            for (auto& [p, c] : e.conns)
                if (t0 - c.used >= kIdleTimeout) gone.push_back(p);
                else due = std::min(due, c.used + kIdleTimeout);
            e.idle_due = due;
            for (auto& p : gone) disconnect(e, p);
        }
        if (e.conns.size() <= kTrimAbove) return;
        std::vector<std::pair<Instant, PeerId>> old;
        for (auto& [p, c] : e.conns)
            if (t0 - c.opened >= kTrimGrace) old.emplace_back(c.used, p);
        std::sort(old.begin(), old.end());
        size_t n = e.conns.size();
        for (auto& [_, p] : old) {
            if (n <= kTrimTo) break;
            disconnect(e, p);
            --n;
        }
    }

    void count_dht(Endpoint& from, Endpoint* to, size_t bytes, bool is_request) {
        all_requests += is_request;
        if (!measuring) return;
        t.dht.bytes_out += bytes;
        if (is_request) ++t.dht.requests;
        if (Seed* s = seed_at(from.slot)) s->dht.bytes_out += bytes;
        if (to) {
            t.dht.bytes_in += bytes;
            if (Seed* s = seed_at(to->slot)) {
                s->dht.bytes_in += bytes;
                if (is_request) ++s->dht.requests;
            }
        }
    }

    void join(size_t slot);
    void leave(Endpoint& e);
    asio::awaitable<void> gossip(std::shared_ptr<Endpoint> e);
    asio::awaitable<void> publish(std::shared_ptr<Endpoint> e);
    asio::awaitable<void> churn_task();
    asio::awaitable<void> lookup_task();
    asio::awaitable<void> upkeep_task();
    void run_until(Instant end);
    int run();
};

Endpoint::Endpoint(Sim& s, size_t slot_, const Identity& ident) : sim(s), slot(slot_), id(ident.id), addr(ident.addr) {
    store = std::make_unique<mw_dht::store::BoundedStore>(id);
    member = std::make_unique<kad::Kademlia>(s.io.get_executor(), id, *store, *this, kad::Config{});
    member->set_event_handler([this](const kad::Event& e) { on_event(e); });
}

void Endpoint::on_event(const kad::Event& ev) {
    auto& t = sim.t;
    auto finish = [&](kad::QueryId q, bool timed_out) {
        auto it = lookups.find(q);
        if (it == lookups.end()) return;
        Lookup& l = it->second;
        if (l.counted) {
            ++t.lookups;
            if (l.hops >= 0) {
                ++t.found;
                t.hops.push_back(l.hops);
            } else if (timed_out) {
                ++t.timed_out;
            } else {
                ++t.failed;
            }
            t.requests_per_lookup.push_back(l.requests);
        }
        lookups.erase(it);
    };
    if (auto* f = std::get_if<kad::events::FoundRecord>(&ev)) {
        auto it = lookups.find(f->id);
        if (it == lookups.end()) return;
        if (!f->peer) it->second.hops = 0;
        if (it->second.hops >= 0 && it->second.counted && it->second.depth.count(id) == 0) {
            t.latency_s.push_back(std::chrono::duration<double>(sim.now() - it->second.started).count());
            it->second.depth[id] = 0;  // the first find is timed once
        }
    } else if (auto* g = std::get_if<kad::events::GetRecordFinished>(&ev)) {
        finish(g->id, false);
    } else if (auto* n = std::get_if<kad::events::GetRecordNotFound>(&ev)) {
        finish(n->id, false);
    } else if (auto* x = std::get_if<kad::events::GetRecordFailed>(&ev)) {
        finish(x->id, true);
    } else if (auto* p = std::get_if<kad::events::PutRecordResult>(&ev)) {
        if (p->stored_at > 0) sim.idents[slot].published = true;
        if (sim.measuring) {
            ++t.puts;
            t.put_ok += p->stored_at > 0;
        }
    }
}

asio::awaitable<mw_p2p::Result<Message>> Endpoint::request(PeerId peer, std::vector<Multiaddr>, Message msg, ms timeout) {
    auto self = shared_from_this();
    Sim& S = sim;
    Lookup* track = msg.type == kad::MessageType::GetValue ? lookup_for(msg.key) : nullptr;
    int depth = 1;
    if (track) {
        if (auto d = track->depth.find(peer); d != track->depth.end()) depth = d->second;
        ++track->requests;
    }
    const size_t req_bytes = prefixed(kad::encoded_size(msg));
    ms one_way = S.latency();
    co_await S.delay(one_way);
    Endpoint* other = alive && !S.broken() ? S.find(peer) : nullptr;
    if (!other) {
        // Nobody at the address: the dial hangs until the request's time-out.
        S.count_dht(*this, nullptr, req_bytes, true);
        co_await S.delay(std::max(ms(0), timeout - one_way));
        co_return mw_p2p::fail(mw_p2p::P2pError::Kind::Timeout, "no answer");
    }
    if (!conns.contains(peer)) {
        co_await S.delay(2 * S.latency());  // connect, Noise and Yamux: two more round trips
        other = alive ? S.find(peer) : nullptr;
        if (!other) co_return mw_p2p::fail(mw_p2p::P2pError::Kind::Timeout, "no answer");
        if (!S.connect(*this, *other)) ++S.refused;
        if (!conns.contains(peer)) co_return mw_p2p::fail(mw_p2p::P2pError::Kind::Reset, "connection refused");
    }
    Instant t0 = S.now();
    conns[peer].used = t0;
    other->conns[id].used = t0;
    other->idle_due = std::min(other->idle_due, t0 + kIdleTimeout);
    S.count_dht(*this, other, req_bytes, true);
    member->on_protocol_confirmed(peer);
    kad::Reply reply = other->member->handle_request(id, msg);
    if (!reply.response) {
        if (reply.close) co_return mw_p2p::fail(mw_p2p::P2pError::Kind::Reset, "refused");
        co_return Message{};
    }
    // The answer travels as the object itself: its size is what the encoder would write, and the
    // member's own decoder gives the same message back (its tests hold that).
    Message answer = std::move(*reply.response);
    S.count_dht(*other, this, prefixed(kad::encoded_size(answer)), false);
    co_await S.delay(S.latency());
    mw_p2p::Result<Message> decoded = std::move(answer);
    if (decoded && alive) {
        if (Lookup* l = lookup_for(msg.key); l && l == track) {
            for (const auto& p : decoded->closer_peers) l->depth.try_emplace(p.id, depth + 1);
            if (decoded->record && l->hops < 0) l->hops = depth;
        }
    }
    co_return decoded;
}

void Sim::join(size_t slot) {
    Identity& ident = idents[slot];
    auto e = std::make_shared<Endpoint>(*this, slot, ident);
    e->seed_cursor = rng();
    ident.online = true;
    online[ident.id] = e;
    if (measuring) ++t.joins;
    // The bootstrap list: every seed, then a first walk.
    for (auto& s : seeds)
        if (s.slot != slot && idents[s.slot].online) e->member->add_address(idents[s.slot].id, idents[s.slot].addr);
    if (!e->member->routing_table().empty()) (void)e->member->bootstrap();
    auto publishing = publish(e);
    asio::co_spawn(io, std::move(publishing), asio::detached);
    if (!seed_at(slot)) {
        auto gossiping = gossip(e);
        asio::co_spawn(io, std::move(gossiping), asio::detached);
    }
}

// The node's own record (its repository announcement), once its first walk had time.
asio::awaitable<void> Sim::publish(std::shared_ptr<Endpoint> e) {
    co_await delay(ms(5 * std::uniform_int_distribution<int>(1'000, 3'000)(rng)));
    if (!e->alive) co_return;
    Bytes value(200);
    mw_core::crypto::random_bytes(value);
    (void)e->member->put_record(kad::Record{idents[e->slot].record_key, std::move(value), std::nullopt, std::nullopt});
}

void Sim::leave(Endpoint& e) {
    auto self = online.at(e.id);
    e.alive = false;
    idents[e.slot].online = false;
    std::vector<PeerId> peers;
    for (auto& [p, _] : e.conns) peers.push_back(p);
    for (auto& p : peers) disconnect(e, p);
    e.lookups.clear();
    e.member.reset();
    online.erase(e.id);
    graveyard.emplace_back(now() + 120s, self);
    offline.push_back(e.slot);
    if (measuring) ++t.leaves;
}

// The gossip turn: one seed asked in turn (a share of ceil(seeds / 8) a turn), its answer read
// with the node's own reader, two of the entries it tells dialled; the mesh check each minute.
asio::awaitable<void> Sim::gossip(std::shared_ptr<Endpoint> e) {
    co_await delay(ms(5 * std::uniform_int_distribution<int>(0, 400)(rng)));
    Instant last_mesh{};
    bool first_mesh = true;
    while (e->alive) {
        bool merged = false;
        const size_t per_turn = (seeds.size() + kSeedRounds - 1) / kSeedRounds;
        for (size_t i = 0; i < per_turn && e->alive; ++i) {
            Seed& s = seeds[(e->seed_cursor + i) % seeds.size()];
            Endpoint* seed = find(idents[s.slot].id);
            const std::string host = idents[s.slot].addr.to_string();
            const std::string req = "GET /api/peers/exchange HTTP/1.1\r\nHost: " + host + ":7878\r\nConnection: close\r\n\r\n";
            co_await delay(2 * latency());  // connect
            if (!seed || !e->alive || broken()) continue;
            Instant t0 = now();
            if (t0 >= s.answer_until) {
                std::vector<std::string> picked = s.known;
                if (picked.size() > kMaxAnswerPeers) {
                    picked.clear();
                    std::sample(s.known.begin(), s.known.end(), std::back_inserter(picked), kMaxAnswerPeers, rng);
                }
                marrowfen::api::PeerExchangeResponse answer;
                answer.peer_id = mw_core::PeerId(mw_core::PeerId::Bytes{}).to_string();
                answer.peers = std::move(picked);
                s.answer = answer.to_json_value().dump();
                s.read = std::make_shared<const std::optional<marrowfen::api::PeerExchangeResponse>>(
                    marrowfen::api::read_exchange_answer(s.answer));
                s.answer_until = t0 + kGossipPause;
            }
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(s.answer.size()) + "\r\n\r\n";
            if (measuring) {
                ++s.exchange.requests;
                s.exchange.bytes_in += req.size();
                s.exchange.bytes_out += head.size() + s.answer.size();
                ++t.exchange.requests;
                t.exchange.bytes_out += req.size();
                t.exchange.bytes_in += head.size() + s.answer.size();
            }
            auto read = s.read;
            co_await delay(latency());
            if (!e->alive) break;
            const auto& answer = *read;
            if (!answer) continue;
            merged = true;
            std::vector<std::string> dial;
            std::sample(answer->peers.begin(), answer->peers.end(), std::back_inserter(dial), kLearntDialsPerTurn, rng);
            for (const auto& entry : dial) {
                auto parts = marrowfen::api::split_peer_entry(entry);
                if (!parts || !parts->p2p_id) continue;
                auto peer = PeerId::parse(*parts->p2p_id);
                if (!peer || *peer == e->id) continue;
                co_await delay(2 * latency());
                Endpoint* other = e->alive ? find(*peer) : nullptr;
                if (other) connect(*e, *other);
            }
        }
        e->seed_cursor = (e->seed_cursor + per_turn) % seeds.size();
        if (!e->alive) break;
        if (first_mesh || now() - last_mesh >= kMeshInterval) {
            first_mesh = false;
            last_mesh = now();
            if (e->conns.size() < seeds.size())
                for (auto& s : seeds)
                    if (Endpoint* seed = find(idents[s.slot].id)) connect(*e, *seed);
        }
        co_await delay(merged ? ms(kGossipPause) : ms(kGossipShortPause));
    }
}

// Churn: one node leaves and one joins at even steps, `churn` of the nodes a minute each way; a
// quarter of the joins are new identities, the others identities that left before.
asio::awaitable<void> Sim::churn_task() {
    const double per_minute = opt.churn * double(opt.nodes - seeds.size());
    if (per_minute <= 0) co_return;
    const ms step(std::max<int64_t>(5, static_cast<int64_t>(60'000.0 / per_minute) / 5 * 5));
    for (;;) {
        co_await delay(step);
        std::vector<Endpoint*> candidates;
        // A random node other than a seed: the map's order is arbitrary, so sample a few draws.
        auto it = online.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, online.size() - 1)(rng));
        for (size_t tries = 0; tries < 8 && seed_at(it->second->slot); ++tries) {
            it = online.begin();
            std::advance(it, std::uniform_int_distribution<size_t>(0, online.size() - 1)(rng));
        }
        if (!seed_at(it->second->slot)) leave(*it->second);
        size_t slot;
        if (offline.size() < 2 || std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
            slot = new_identity();
            if (measuring) ++t.new_identities;
        } else {
            slot = offline.front();
            offline.erase(offline.begin());
        }
        join(slot);
        while (!graveyard.empty() && graveyard.front().first <= now()) graveyard.pop_front();
    }
}

// Look-ups: nodes chosen at random ask for the record of an identity chosen at random among
// those that published one.
asio::awaitable<void> Sim::lookup_task() {
    const size_t per_minute = opt.lookups_per_minute ? opt.lookups_per_minute : std::max<size_t>(20, opt.nodes / 50);
    const ms step(std::max<int64_t>(5, 60'000 / static_cast<int64_t>(per_minute) / 5 * 5));
    std::vector<size_t> published;
    for (;;) {
        co_await delay(step);
        published.clear();
        for (size_t i = 0; i < idents.size(); ++i)
            if (idents[i].published) published.push_back(i);
        if (published.empty() || online.empty()) continue;
        auto it = online.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, online.size() - 1)(rng));
        Endpoint& e = *it->second;
        size_t target = published[std::uniform_int_distribution<size_t>(0, published.size() - 1)(rng)];
        if (target == e.slot || e.lookup_for(idents[target].record_key)) continue;
        const Bytes& key = idents[target].record_key;
        kad::QueryId q = e.member->get_record(key);
        Lookup& l = e.lookups[q];
        l.key = key;
        l.started = now();
        l.counted = measuring;
    }
}

asio::awaitable<void> Sim::upkeep_task() {
    for (int ticks = 0;;) {
        co_await delay(10s);
        // Only the nodes with a connection that may be idle or more connections than the bound:
        // for the others a pass does nothing, and a pass opens no connection.
        std::vector<std::shared_ptr<Endpoint>> due;
        const Instant t0 = now();
        for (auto& [_, e] : online)
            if (t0 >= e->idle_due || e->conns.size() > kTrimAbove) due.push_back(e);
        for (auto& e : due)
            if (e->alive) trim(*e);
        if (measuring) t.node_minutes += double(online.size()) * (10.0 / 60.0);
        if (++ticks % 6 == 0)  // a line a virtual minute on stderr, to follow a long run
            std::fprintf(stderr, "dht_sim: minute %d, %zu online, %.0f s wall, %zu MiB\n", ticks / 6, online.size(),
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(),
                         rss_kib() / 1024);
    }
}

// Runs every ready handler, then moves the clock to the next timer; up to `end`.
void Sim::run_until(Instant end) {
    for (;;) {
        if (io.poll() > 0 || wake_due()) continue;
        Instant t0 = now();
        auto next = kad::virtual_time::next_expiry();
        Instant to = next && *next > t0 ? *next : t0 + 1ms;
        if (!wakes.empty()) to = std::min(to, wakes.front().at);
        if (to > end) {
            kad::virtual_time::advance_to(end);
            while (io.poll() > 0 || wake_due()) {
            }
            return;
        }
        kad::virtual_time::advance_to(to);
    }
}

size_t rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

size_t rss_peak_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

template <class T>
double percentile(std::vector<T> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
    return double(v[i]);
}

template <class T>
double mean(const std::vector<T>& v) {
    if (v.empty()) return 0;
    double s = 0;
    for (auto x : v) s += double(x);
    return s / double(v.size());
}

int Sim::run() {
    kad::virtual_time::enable(Instant(std::chrono::hours(1)));
    auto guard = asio::make_work_guard(io);
    start = now();
    wall0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < opt.seeds; ++i) seeds.push_back(Seed{new_identity(), {}, {}, {}, {}, {}, {}, {}});
    for (auto& s : seeds) join(s.slot);
    // The swarm's upkeep runs from the start, as in a node: while nodes join, too.
    auto upkeeping = upkeep_task();
    asio::co_spawn(io, std::move(upkeeping), asio::detached);
    // Warm-up: the others join evenly over the first part of it.
    const auto warm = std::chrono::minutes(opt.warmup_minutes);
    const auto join_span = warm / 2;
    const size_t rest = opt.nodes - opt.seeds;
    for (size_t i = 0; i < rest; ++i) {
        const auto at = std::chrono::duration_cast<ms>(join_span * double(i) / double(rest)) / 5 * 5;
        run_until(start + at);
        join(new_identity());
        if ((i + 1) % 1000 == 0)
            std::fprintf(stderr, "dht_sim: %zu joined, %.0f s wall, %zu MiB, %llu requests, %llu refused\n",
                         i + 1 + opt.seeds,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(),
                         rss_kib() / 1024, (unsigned long long)all_requests, (unsigned long long)refused);
    }
    auto churning = churn_task();
    asio::co_spawn(io, std::move(churning), asio::detached);
    auto looking = lookup_task();
    asio::co_spawn(io, std::move(looking), asio::detached);
    run_until(start + warm);
    measuring = true;
    const Instant m0 = now();
    run_until(m0 + std::chrono::minutes(opt.minutes));
    measuring = false;
    // Look-ups started in the window end within the query time-out.
    run_until(now() + 61s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    const double mins = opt.minutes;
    const double n = double(opt.nodes);
    const double node_min = t.node_minutes > 0 ? t.node_minutes : n * mins;
    std::printf("# dht_sim: %zu nodes (%zu seeds), %d min warm-up, %d min measured, churn %.1f %%/min\n", opt.nodes,
                opt.seeds, opt.warmup_minutes, opt.minutes, opt.churn * 100);
    std::printf("| measure | value |\n|---|---|\n");
    std::printf("| look-ups | %llu |\n", (unsigned long long)t.lookups);
    std::printf("| look-ups that found the record | %.1f %% (%llu; %llu not found, %llu timed out) |\n",
                t.lookups ? 100.0 * double(t.found) / double(t.lookups) : 0.0, (unsigned long long)t.found,
                (unsigned long long)t.failed, (unsigned long long)t.timed_out);
    std::printf("| hops to the record: mean / median / 95th / max | %.2f / %.0f / %.0f / %.0f |\n", mean(t.hops),
                percentile(t.hops, 0.5), percentile(t.hops, 0.95), percentile(t.hops, 1.0));
    std::printf("| requests per look-up: mean / median | %.1f / %.0f |\n", mean(t.requests_per_lookup),
                percentile(t.requests_per_lookup, 0.5));
    std::printf("| time to the record: median / 95th | %.2f s / %.2f s |\n", percentile(t.latency_s, 0.5),
                percentile(t.latency_s, 0.95));
    std::printf("| puts stored at one peer at least | %llu of %llu |\n", (unsigned long long)t.put_ok,
                (unsigned long long)t.puts);
    std::printf("| churn in the window: left / joined / new identities | %llu / %llu / %llu |\n",
                (unsigned long long)t.leaves, (unsigned long long)t.joins, (unsigned long long)t.new_identities);
    std::printf("| DHT bytes sent per node per minute | %.0f |\n", double(t.dht.bytes_out) / node_min);
    std::printf("| DHT requests per node per minute | %.1f |\n", double(t.dht.requests) / node_min);
    std::printf("| exchange bytes received per node per minute | %.0f |\n", double(t.exchange.bytes_in) / node_min);
    for (size_t i = 0; i < seeds.size(); ++i) {
        const Seed& s = seeds[i];
        std::printf("| seed %zu: DHT requests/min, bytes in+out/min | %.0f, %.0f |\n", i + 1, double(s.dht.requests) / mins,
                    double(s.dht.bytes_in + s.dht.bytes_out) / mins);
        std::printf("| seed %zu: exchange requests/min, answer bytes/min (B/s) | %.0f, %.0f (%.0f) |\n", i + 1,
                    double(s.exchange.requests) / mins, double(s.exchange.bytes_out) / mins,
                    double(s.exchange.bytes_out) / mins / 60.0);
    }
    std::printf("| Kademlia paper for n = %zu (k = 20, alpha = 3) | O(log n) hops; log2 n = %.1f |\n", opt.nodes,
                std::log2(n));
    std::printf("| peak RSS | %.0f MiB (%.1f KiB per node) |\n", double(rss_peak_kib()) / 1024.0,
                double(rss_peak_kib()) / double(idents.size()));
    std::printf("| wall time | %.0f s |\n", wall);
    const double success = t.lookups ? double(t.found) / double(t.lookups) : 0.0;
    std::printf("lookups=%llu success=%.4f mean_hops=%.3f\n", (unsigned long long)t.lookups, success, mean(t.hops));
    // Members end before the network they reach peers through.
    for (auto& [_, e] : online) e->alive = false, e->member.reset();
    if (opt.check && (t.lookups < 10 || success < 0.95)) {
        std::fprintf(stderr, "dht_sim: look-ups failed (%llu look-ups, %.1f %% found)\n", (unsigned long long)t.lookups,
                     success * 100);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "dht_sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--nodes") o.nodes = std::stoul(next());
        else if (a == "--seeds") o.seeds = std::stoul(next());
        else if (a == "--warmup-minutes") o.warmup_minutes = std::stoi(next());
        else if (a == "--minutes") o.minutes = std::stoi(next());
        else if (a == "--churn") o.churn = std::stod(next());
        else if (a == "--lookups-per-minute") o.lookups_per_minute = std::stoul(next());
        else if (a == "--rng-seed") o.rng_seed = std::stoull(next());
        else if (a == "--check") o.check = true;
        else if (a == "--drop-all") o.drop_all = true;
        else {
            std::fprintf(stderr, "usage: dht_sim --nodes N [--seeds 3] [--warmup-minutes 10] [--minutes 10] "
                                 "[--churn 0.05] [--lookups-per-minute L] [--rng-seed S] [--drop-all] [--check]\n");
            return 2;
        }
    }
    if (o.seeds == 0 || o.nodes <= o.seeds || o.minutes <= 0 || o.warmup_minutes <= 0) {
        std::fprintf(stderr, "dht_sim: need more nodes than seeds, at least one seed and positive minutes\n");
        return 2;
    }
    Sim sim(o);
    return sim.run();
}
