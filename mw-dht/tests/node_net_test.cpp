// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// Real nodes on loopback in one process: announcements put by one node are found, verified, by
// another node's lookup, directly and through a third node.
#include <gtest/gtest.h>

#include "../../mw-core/tests/test_ports.hpp"
#include "co_assert.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include <functional>

#include "mw_core/identity.hpp"
#include "mw_core/dht_keys.hpp"
#include "mw_dht/node_loop.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace mw_dht::node;


uint16_t free_port() { return mw_test::reserve_port(); }

asio::awaitable<std::optional<DhtEvent>> next_event(EventReceiver& rx, int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    auto r = co_await (rx.recv() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

struct Node {
    mw_core::Identity id = mw_core::Identity::generate();
    uint16_t port = free_port();
    std::optional<DhtNode> node;
    std::optional<EventReceiver> rx;
    std::string addr() const { return fmt::format("/ip4/127.0.0.1/tcp/{}", port); }
};

asio::awaitable<bool> start(Node& n, uint16_t api_port) {
    auto r = co_await start_on(n.id, "127.0.0.1", n.port, api_port, false);
    if (!r) {
        ADD_FAILURE() << r.error().message;
        co_return false;
    }
    n.node.emplace(std::move(*r));
    n.rx = n.node->take_events();
    co_return true;
}

// Waits (up to 30 s: a loaded machine is slow to meet) for the identify answer of the peer with
// node id `node_id`.
asio::awaitable<std::optional<DhtEvent::PeerDiscovered>> identified(Node& n, const std::string& node_id,
                                                                     int tenths = 300) {
    for (int i = 0; i < tenths; ++i) {
        auto e = co_await next_event(*n.rx, 100);
        if (!e) continue;
        if (auto* d = std::get_if<DhtEvent::PeerDiscovered>(&e->v); d && d->node_id == node_id) co_return *d;
    }
    co_return std::nullopt;
}

// Waits until the node's loop has ended: its event queue ends after the swarm is gone.
asio::awaitable<void> ended(Node& n) {
    for (;;) {
        auto ev = co_await n.rx->recv();  // named: GCC 12 mishandles co_await inside a condition
        if (!ev) co_return;
    }
}

// Asks the node to shut down and waits until its loop has ended; false when the ask could not go.
asio::awaitable<bool> shut_down(Node& n) {
    DhtCommand stop = DhtCommand::Shutdown{};
    if (!co_await n.node->send(std::move(stop))) co_return false;
    co_await ended(n);
    co_return true;
}

// Runs a test body on a context of its own, for at most 90 s; the body ends every node it starts
// before it returns, since their timers' services must outlive them.
void run_nodes(std::function<asio::awaitable<void>()> body) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto task = body();
        co_await std::move(task);
        done = true;
    }, [&](std::exception_ptr e) {
        io.stop();  // the DHT's own timers would keep the context busy
        if (e) std::rethrow_exception(e);
    });
    io.run_for(std::chrono::seconds(90));
    EXPECT_TRUE(done);
}

// Looks the repository up (again every second) until a verified announcement arrives.
asio::awaitable<std::optional<mw_core::protocol::RepoAnnouncement>> find_repo(Node& n, const Key& key) {
    for (int attempt = 0; attempt < 15; ++attempt) {
        DhtCommand cmd = DhtCommand::Lookup{key};
        if (!co_await n.node->send(std::move(cmd))) co_return std::nullopt;
        for (int i = 0; i < 10; ++i) {
            auto e = co_await next_event(*n.rx, 100);
            if (!e) continue;
            if (auto* f = std::get_if<DhtEvent::RepoFound>(&e->v)) co_return f->announcement;
            if (std::holds_alternative<DhtEvent::RepoNotFound>(e->v)) break;
        }
    }
    co_return std::nullopt;
}

mw_core::protocol::RepoAnnouncement announcement(const mw_core::Identity& id, std::string name) {
    mw_core::protocol::RepoAnnouncement a;
    a.owner = id.peer_id();
    a.name = std::move(name);
    a.description = "d";
    a.default_branch = "main";
    a.head = std::string(40, 'a');
    a.sign(id);
    return a;
}

TEST(NodeNet, AnnouncementsFoundByOtherNodes) {
    run_nodes([]() -> asio::awaitable<void> {
        Node a, b, c;
        CO_ASSERT(co_await start(a, 7001));
        CO_ASSERT(co_await start(b, 7002));
        CO_ASSERT(co_await start(c, 7003));
        CO_ASSERT(co_await b.node->connect_peer_str(a.addr()));
        CO_ASSERT(co_await c.node->connect_peer_str(a.addr()));
        // Identify gives the hub's node id (from its authenticated key) and its API port.
        auto seen = co_await identified(b, a.id.peer_id().to_string());
        CO_ASSERT(seen);
        EXPECT_EQ(seen->api_port, std::optional<uint16_t>(7001));
        EXPECT_EQ(seen->addrs.back().to_string(), "/p2p/" + seen->peer_id);
        CO_ASSERT(co_await identified(c, a.id.peer_id().to_string()));

        // Two nodes: the hub announces, a neighbour finds it.
        auto ann_a = announcement(a.id, "hub-repo");
        CO_ASSERT(co_await a.node->announce(ann_a));
        auto found = co_await find_repo(b, mw_core::identity::repo_address(a.id.peer_id(), "hub-repo"));
        CO_ASSERT(found);
        EXPECT_EQ(*found, ann_a);

        // Three nodes: one leaf announces, the other leaf finds it through the hub.
        auto ann_b = announcement(b.id, "leaf-repo");
        CO_ASSERT(co_await b.node->announce(ann_b));
        auto via_hub = co_await find_repo(c, mw_core::identity::repo_address(b.id.peer_id(), "leaf-repo"));
        CO_ASSERT(via_hub);
        EXPECT_EQ(*via_hub, ann_b);
        EXPECT_TRUE(via_hub->verify());

        // A record under a repository key whose signature does not hold is never reported.
        auto forged = announcement(b.id, "forged");
        forged.description = "changed after signing";
        auto key = mw_core::identity::repo_address(b.id.peer_id(), "forged");
        auto json = forged.to_json();
        DhtCommand put = DhtCommand::AnnounceCollection{key, Bytes(json.begin(), json.end())};
        CO_ASSERT(co_await b.node->send(std::move(put)));
        EXPECT_FALSE(co_await find_repo(c, key));

        // Shutdown ends the loop: the handle reports it and sends fail.
        auto sender = c.node->sender();
        CO_ASSERT(co_await shut_down(c));
        EXPECT_FALSE(sender.is_alive());
        auto k = key;
        auto r = co_await sender.lookup_blob(k);
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().message, "failed to send blob lookup: channel closed");
        for (auto* n : {&a, &b}) co_await shut_down(*n);
    });
}

TEST(NodeNet, APeerLookupDialsANodeKnownOnlyByItsId) {
    run_nodes([]() -> asio::awaitable<void> {
        Node b, c;
        CO_ASSERT(co_await start(b, 7102));
        CO_ASSERT(co_await start(c, 7103));
        const auto c_id = c.id.peer_id().to_string();
        CO_ASSERT(co_await b.node->connect_peer_str(c.addr()));
        CO_ASSERT(co_await identified(b, c_id));
        // b's walks after the connection end first: a request to c that failed would take c out of
        // b's routing table.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(2));
        co_await pause.async_wait(asio::use_awaitable);
        // c comes back with the same key and port and dials nobody: b still has it in its routing
        // table but no connection, and nothing makes b dial it.
        CO_ASSERT(co_await shut_down(c));
        c.node.reset();
        CO_ASSERT(co_await start(c, 7103));
        EXPECT_FALSE(co_await identified(b, c_id, 30));
        // Asked for by its node id, b walks towards it and meets it again.
        auto sender = b.node->sender();
        auto asked = sender.find_peer(c.id.peer_id());
        CO_ASSERT(co_await std::move(asked));
        auto seen = co_await identified(b, c_id);
        CO_ASSERT(seen);
        EXPECT_EQ(seen->api_port, std::optional<uint16_t>(7103));
        for (auto* n : {&b, &c}) co_await shut_down(*n);
    });
}

}  // namespace
#pragma GCC diagnostic pop
