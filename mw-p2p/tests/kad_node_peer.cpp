// Test peer for the DHT tests with foreign peers: one whole node (the node loop behind its
// handles, as the daemon runs it), driven by line commands on standard input, answering on
// standard output. Every node event is printed as it arrives.
//
//   kad_node_peer [--seed <64 hex>] [--port <n>]     (listens on 127.0.0.1, mDNS off)
// Commands:
//   dial <addr>                       connect to a peer
//   announce <name> <head> <desc>     announce a repository of this node (branch "main")
//   put-raw <hexkey> <hexvalue>       store any bytes under a key, unchecked
//   lookup <hexkey>                   repository lookup
//   lookup-raw <hexkey>               record lookup without interpretation
//   quit
// Output: "ready <peer> <addr>", then per event
//   "peer <peer> <node id|-> <api port|->", "repo-found <hex of the announcement's JSON>",
//   "repo-notfound <hexkey>", "record <hexvalue>"; and "<command>-failed <why>" on a refusal.
#include <iostream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"
#include "../../mw-core/tests/test_ports.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_dht/node_loop.hpp"
#include "mw_p2p/peer_id.hpp"
#include "stdin_lines.hpp"

namespace asio = boost::asio;
using namespace mw_dht::node;

namespace {

void out(const std::string& line) { std::cout << line << std::endl; }

std::string hex(std::string_view s) {
    return mw_core::hex::encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

uint16_t free_port() { return mw_test::reserve_port(); }

std::optional<Key> key_of(const std::string& text) {
    auto k = mw_core::hex::decode32(text);
    if (!k) return std::nullopt;
    return *k;
}

void print(const DhtEvent& ev) {
    if (auto* e = std::get_if<DhtEvent::PeerDiscovered>(&ev.v)) {
        out("peer " + e->peer_id + " " + e->node_id.value_or("-") + " " +
            (e->api_port ? std::to_string(*e->api_port) : std::string("-")));
    } else if (auto* e = std::get_if<DhtEvent::RepoFound>(&ev.v)) {
        out("repo-found " + hex(e->announcement.to_json()));
    } else if (auto* e = std::get_if<DhtEvent::RepoNotFound>(&ev.v)) {
        out("repo-notfound " + mw_core::hex::encode(e->key));
    } else if (auto* e = std::get_if<DhtEvent::CollectionRecord>(&ev.v)) {
        out("record " + mw_core::hex::encode(e->value));
    }
}

asio::awaitable<void> print_events(EventReceiver rx) {
    while (auto ev = co_await rx.recv()) print(*ev);
}

asio::awaitable<void> command(const DhtNode& node, const mw_core::Identity& id, std::string line, asio::io_context& io) {
    std::istringstream in(line);
    std::string cmd, a, b, c;
    in >> cmd >> a >> b >> c;
    auto report = [&](const Result& r) {
        if (!r) out(cmd + "-failed " + r.error().message);
    };
    if (cmd == "dial") {
        report(co_await node.connect_peer_str(a));
    } else if (cmd == "announce") {
        mw_core::protocol::RepoAnnouncement ann;
        ann.owner = id.peer_id();
        ann.name = a;
        ann.head = b;
        ann.description = c;
        ann.default_branch = "main";
        ann.sign(id);
        report(co_await node.announce(std::move(ann)));
    } else if (cmd == "put-raw" || cmd == "lookup" || cmd == "lookup-raw") {
        auto key = key_of(a);
        auto value = mw_core::hex::decode(b);
        if (!key || !value) co_return out(cmd + "-failed bad hex");
        DhtCommand send;
        if (cmd == "put-raw") send = DhtCommand::AnnounceCollection{*key, std::move(*value)};
        if (cmd == "lookup") send = DhtCommand::Lookup{*key};
        if (cmd == "lookup-raw") send = DhtCommand::LookupCollection{*key};
        if (!co_await node.send(std::move(send))) out(cmd + "-failed channel closed");
    } else if (cmd == "quit") {
        DhtCommand stop = DhtCommand::Shutdown{};
        co_await node.send(std::move(stop));
        io.stop();
    }
}

asio::awaitable<void> run(asio::io_context& io, mw_core::Identity id, uint16_t port) {
    auto started = co_await start_on(id, "127.0.0.1", port, 7878, false);
    if (!started) {
        std::cerr << started.error().message << "\n";
        io.stop();
        co_return;
    }
    DhtNode node = std::move(*started);
    asio::co_spawn(io, print_events(std::move(*node.take_events())), asio::detached);
    out("ready " + mw_p2p::PeerId::from_identity(id).to_base58() + " /ip4/127.0.0.1/tcp/" + std::to_string(port));

    mw_test::StdinLines input(io.get_executor());
    // One at a time: a command waits only for room in the node's queue.
    while (auto line = co_await input.next()) co_await command(node, id, *line, io);
    io.stop();
}

}  // namespace

int main(int argc, char** argv) {
    mw_core::log::init_from_env();
    std::optional<mw_core::Identity::Seed> seed;
    uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seed" && i + 1 < argc) {
            auto s = mw_core::hex::decode32(argv[++i]);
            if (!s) {
                std::cerr << "bad seed\n";
                return 2;
            }
            seed = *s;
        } else if (a == "--port" && i + 1 < argc) {
            port = static_cast<uint16_t>(std::stoi(argv[++i]));
        }
    }
    if (!seed) {
        seed.emplace();
        mw_core::crypto::random_bytes(*seed);
    }
    if (port == 0) port = free_port();
    asio::io_context io;
    asio::co_spawn(io, run(io, mw_core::Identity::from_seed(*seed), port), asio::detached);
    io.run();
    return 0;
}
