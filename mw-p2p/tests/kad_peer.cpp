// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// Test peer for the DHT and mDNS tests and the benchmark: one swarm with the Kademlia member (and
// optionally mDNS), driven by line commands on standard input, answering on standard output.
// It treats identify and mDNS results as the node does: non-loopback listen addresses and mDNS
// addresses enter the routing table, and every established connection starts a bootstrap.
//
//   kad_peer --listen /ip4/10.0.0.1/tcp/0 [--seed <64 hex>] [--mdns] [--allow-loopback]
// Commands: dial <addr> | put <hexkey> <hexvalue> | get <hexkey> | closest <hexkey> |
//           table | store | peers | quit
// Output: "ready <peer> <addr>...", then one line per result (see each command below).
#include <array>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_dht/record_store.hpp"
#include "mw_p2p/kad/kademlia.hpp"
#include "mw_p2p/kad/swarm_binding.hpp"
#include "mw_p2p/mdns/mdns.hpp"
#include "mw_p2p/swarm.hpp"
#include "stdin_lines.hpp"

namespace asio = boost::asio;
using namespace mw_p2p;

namespace {

// std::endl flushes after each line, so a test reading through a pipe sees an answer at once
// instead of when the buffer fills.
void out(const std::string& line) {
    std::cout << line << std::endl;
}

std::string hex(std::span<const uint8_t> b) { return mw_core::hex::encode(b); }

bool loopback(const Multiaddr& a) {
    for (const auto& c : a.components()) {
        if (c.proto == Proto::Ip4 && !c.value.empty() && c.value[0] == 127) return true;
        if (c.proto == Proto::Ip6 && c.value.size() == 16) {
            bool one = c.value[15] == 1;
            for (int i = 0; i < 15; ++i) one = one && c.value[i] == 0;
            if (one) return true;
        }
    }
    return false;
}

// Member order matters: kad is built from swarm, store and binding, so they come before it and are
// destroyed after it. The handlers capture this, so a Peer must stay at one address for its whole
// life.
struct Peer {
    asio::io_context& io;
    Swarm swarm;
    kad::SwarmBinding binding;
    mw_dht::store::BoundedStore store;
    kad::Kademlia kad;
    std::unique_ptr<mdns::Mdns> md;
    bool allow_loopback = false;
    // Holds an id from the get command until that query's closing event. Events with other ids
    // print nothing for records.
    std::map<kad::QueryId, bool> gets;  // query id → found something

    Peer(asio::io_context& io, const mw_core::Identity& id, kad::Config cfg)
        : io(io),
          swarm(io.get_executor(), id, SwarmConfig::for_node(7878)),
          binding(swarm),
          store(swarm.local_peer_id()),
          kad(swarm.executor(), swarm.local_peer_id(), store, binding, cfg) {
        // The binding has to exist before kad, which takes it in its constructor, so it learns of
        // kad only here, ahead of any handler being set.
        binding.attach(kad);
        kad.set_event_handler([this](const kad::Event& e) { on_kad(e); });
        swarm.subscribe([this](const SwarmEvent& e) { on_swarm(e); });
    }

    void on_swarm(const SwarmEvent& ev) {
        if (auto* e = std::get_if<event::ConnectionEstablished>(&ev)) {
            // Only a dialed address is known to accept connections. On an incoming connection the
            // remote address usually carries a temporary source port, so the listen addresses are
            // awaited from identify instead.
            if (e->info.endpoint == Endpoint::Dialer) kad.add_address(e->info.peer, e->info.remote_addr);
            (void)kad.bootstrap();
        } else if (auto* e = std::get_if<event::IdentifyReceived>(&ev)) {
            for (const auto& a : e->info.listen_addrs)
                if (allow_loopback || !loopback(a)) kad.add_address(e->peer, a);
        }
    }

    // Turns query events into output lines. A get may print several "found" lines, one per record
    // event, before its single "get-done"; the caller should read on until that line.
    void on_kad(const kad::Event& ev) {
        if (auto* e = std::get_if<kad::events::FoundRecord>(&ev)) {
            // Has to come before the assignment below, since operator[] would otherwise create an
            // entry for a query that no get command started.
            if (!gets.contains(e->id)) return;
            gets[e->id] = true;
            out("found " + (e->peer ? e->peer->to_base58() : std::string("local")) + " " + hex(e->record.value));
        } else if (auto* e = std::get_if<kad::events::GetRecordFinished>(&ev)) {
            // erase returns how many entries it removed, so the closing line appears once per get
            // even if a second closing event follows.
            if (gets.erase(e->id)) out("get-done found");
        } else if (auto* e = std::get_if<kad::events::GetRecordNotFound>(&ev)) {
            if (gets.erase(e->id)) out("get-done notfound");
        } else if (auto* e = std::get_if<kad::events::GetRecordFailed>(&ev)) {
            if (gets.erase(e->id)) out("get-done failed " + e->reason);
        } else if (auto* e = std::get_if<kad::events::PutRecordResult>(&ev)) {
            out("put-done " + std::to_string(e->stored_at));
        } else if (auto* e = std::get_if<kad::events::ClosestPeers>(&ev)) {
            std::string s = "closest " + std::to_string(e->peers.size());
            for (auto& p : e->peers) s += " " + p.to_base58();
            out(s);
        }
    }

    // Failure is reported as a line and the peer carries on without mDNS. The listen addresses are
    // passed as a callback, so they are read when asked for, not fixed at this moment.
    void start_mdns() {
        auto m = mdns::Mdns::create(swarm.executor(), swarm.local_peer_id(), [this] { return swarm.listen_addrs(); });
        if (!m) {
            out("mdns-unavailable " + m.error().message);
            return;
        }
        md = std::move(*m);
        md->on_discovered([this](const mdns::Mdns::Found& found) {
            for (auto& [peer, addr] : found) {
                out("mdns " + peer.to_base58() + " " + addr.to_string());
                kad.add_address(peer, addr);
                // The coroutine can outlive this callback, while peer and addr refer into found.
                // It therefore works on copies.
                auto p = peer;
                auto a = addr;
                asio::co_spawn(swarm.executor(), [this, p, a]() -> asio::awaitable<void> {
                    std::vector<Multiaddr> addrs{a};
                    (void)co_await swarm.dial_peer(p, std::move(addrs));
                }, asio::detached);
            }
        });
    }

    // Takes the line by value, because the coroutine runs detached while the reader goes on to the
    // next line. Missing words leave a or b empty, and an unknown command prints nothing.
    asio::awaitable<void> command(std::string line) {
        std::istringstream in(line);
        std::string cmd, a, b;
        in >> cmd >> a >> b;
        if (cmd == "dial") {
            auto ma = Multiaddr::parse(a);
            if (!ma) {
                out("dial-failed bad address");
                co_return;
            }
            // Other commands run while this waits, so "dialed" may appear after the answers to
            // commands sent later.
            auto r = co_await swarm.dial(*ma);
            out(r ? "dialed " + r->peer.to_base58() : "dial-failed " + r.error().message);
        } else if (cmd == "put") {
            auto k = mw_core::hex::decode(a);
            auto v = mw_core::hex::decode(b);
            if (!k || !v) co_return out("put-refused bad hex");
            // Only an immediate refusal is printed here. Once the put is accepted, its outcome
            // arrives in on_kad as "put-done" with the stored_at count.
            auto r = kad.put_record(kad::Record{*k, *v, std::nullopt, std::nullopt});
            if (!r) out(std::string("put-refused ") + std::string(kad::debug_name(r.error())));
        } else if (cmd == "get") {
            auto k = mw_core::hex::decode(a);
            if (!k) co_return out("get-done failed bad hex");
            // The id is known only when get_record returns, and on_kad drops ids it does not find
            // in gets, so the entry is made at once, with no co_await between.
            gets[kad.get_record(*k)] = false;
        } else if (cmd == "closest") {
            auto k = mw_core::hex::decode(a);
            if (k) kad.get_closest_peers(*k);
        } else if (cmd == "table") {
            std::string s = "table " + std::to_string(kad.routing_table().size());
            out(s);
        } else if (cmd == "store") {
            out("store " + std::to_string(store.size()));
        } else if (cmd == "peers") {
            out("peers " + std::to_string(swarm.connections().size()));
        } else if (cmd == "quit") {
            // Makes io.run() in main return without waiting for commands still in progress.
            io.stop();
        }
    }
};

// Starts each command without awaiting it, so a slow dial does not hold up the next line. End of
// input stops the loop as "quit" does, so the process ends when its driver closes the pipe; a
// driver that wants an answer must keep the input open until it has it.
asio::awaitable<void> read_commands(Peer& peer) {
    mw_test::StdinLines input(co_await asio::this_coro::executor);
    while (auto line = co_await input.next()) asio::co_spawn(peer.swarm.executor(), peer.command(*line), asio::detached);
    peer.io.stop();
}

}  // namespace

int main(int argc, char** argv) {
    mw_core::log::init_from_env();
    std::string listen = "/ip4/127.0.0.1/tcp/0";
    std::optional<mw_core::Identity::Seed> seed;
    bool use_mdns = false, allow_loopback = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last, without its value, fails the i + 1 < argc test and is ignored, so
        // the default stays.
        if (a == "--listen" && i + 1 < argc) listen = argv[++i];
        else if (a == "--seed" && i + 1 < argc) seed = *mw_core::hex::decode32(argv[++i]);
        else if (a == "--mdns") use_mdns = true;
        else if (a == "--allow-loopback") allow_loopback = true;
    }
    if (!seed) {
        seed.emplace();
        mw_core::crypto::random_bytes(*seed);
    }
    auto id = mw_core::Identity::from_seed(*seed);
    asio::io_context io;
    kad::Config cfg;
    cfg.query_timeout = std::chrono::seconds(20);
    // Declared after io and so destroyed before it, as the swarm uses its executor. On the heap it
    // keeps the address that its handlers captured.
    auto peer = std::make_unique<Peer>(io, id, cfg);
    peer->allow_loopback = allow_loopback;
    auto ma = Multiaddr::parse(listen);
    if (!ma) {
        std::cerr << "bad listen address\n";
        return 2;
    }
    // Listening comes before the ready line, so a request for port 0 is already bound and the line
    // can show the port actually given.
    auto bound = peer->swarm.listen(*ma);
    if (!bound) {
        std::cerr << "listen failed: " << bound.error().message << "\n";
        return 2;
    }
    std::string ready = "ready " + peer->swarm.local_peer_id().to_base58();
    for (auto& a : peer->swarm.listen_addrs()) ready += " " + a.to_string();
    out(ready);
    // Started after the ready line, so that "ready" comes first even where mDNS is unavailable and
    // prints its own line.
    if (use_mdns) peer->start_mdns();
    asio::co_spawn(io, read_commands(*peer), asio::detached);
    io.run();
    return 0;
}
#pragma GCC diagnostic pop
