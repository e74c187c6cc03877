// Two swarms on loopback in one process: connection set-up, identify, ping, streams, limits and
// refusals.
#include "forked_report.hpp"
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>

#include "loopback.hpp"
#include "mw_core/identity.hpp"
#include "mw_p2p/swarm.hpp"
#include "pattern.hpp"

using namespace mw_p2p;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using loopback::eventually;
using loopback::ident;
using loopback::run;
using loopback::sleep;

struct Node {
    Swarm swarm;
    std::vector<SwarmEvent> events;
    Node(asio::io_context& io, uint8_t n, SwarmConfig cfg = SwarmConfig::for_node(7878))
        : swarm(io.get_executor(), ident(n), std::move(cfg)) {
        swarm.subscribe([this](const SwarmEvent& e) { events.push_back(e); });
    }
    Multiaddr listen() { return swarm.listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value(); }
    Multiaddr addr() { return swarm.listen_addrs().at(0).with_peer_id(swarm.local_peer_id()); }
    template <class T>
    std::vector<T> of() const {
        std::vector<T> out;
        for (auto& e : events)
            if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
        return out;
    }
};

constexpr const char* echo = "/marrowfen/test/echo/1.0.0";

void serve_echo(Swarm& s) {
    s.set_stream_handler(echo, [](Stream st) -> asio::awaitable<void> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto n = co_await st.read_some(buf);
            if (!n || *n == 0) break;
            if (!co_await st.write({buf.data(), *n})) co_return;
        }
        st.close_write();
    });
}

// Coroutine lambdas must not capture: their captures die with the lambda object.
asio::awaitable<void> write_all(std::shared_ptr<Stream> st, const std::vector<uint8_t>* data, bool* wrote) {
    auto w = co_await st->write(*data);
    EXPECT_TRUE(w);
    st->close_write();
    *wrote = true;
}

// Writes `data` and reads the echo back concurrently.
asio::awaitable<std::vector<uint8_t>> echo_round(Swarm& from, PeerId to, std::vector<uint8_t> data) {
    auto s = co_await from.open_stream(to, echo);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) co_return std::vector<uint8_t>{};
    auto st = std::make_shared<Stream>(std::move(*s));
    bool wrote = false;
    asio::co_spawn(co_await asio::this_coro::executor, write_all(st, &data, &wrote), asio::detached);
    auto back = co_await st->read_to_end(data.size() + 1);
    EXPECT_TRUE(back) << (back ? "" : back.error().message);
    co_await eventually([&] { return wrote; });
    co_return back ? *back : std::vector<uint8_t>{};
}

asio::awaitable<void> echo_one(Swarm* from, PeerId to, uint32_t i, int* finished) {
    auto data = pattern(300 * 1024 + i, i + 100);
    auto got = co_await echo_round(*from, to, data);
    EXPECT_TRUE(got == data) << "stream " << i;
    ++*finished;
}

}  // namespace

TEST(Swarm, ConnectIdentifyPingBothWays) {
    asio::io_context io;
    Node a(io, 1), b(io, 2, SwarmConfig::for_node(9000));
    a.listen();
    run(io, [&]() -> asio::awaitable<void> {
        auto c = co_await b.swarm.dial(a.addr());
        EXPECT_TRUE(c) << (c ? "" : c.error().message);
        if (!c) co_return;
        EXPECT_EQ(c->peer, a.swarm.local_peer_id());
        EXPECT_EQ(c->endpoint, Endpoint::Dialer);
        EXPECT_TRUE(co_await eventually([&] {
            return !b.of<event::IdentifyReceived>().empty() && !a.of<event::IdentifyReceived>().empty() &&
                   !b.of<event::PingResult>().empty() && !a.of<event::PingResult>().empty();
        }));
        auto id_b = b.of<event::IdentifyReceived>().at(0);
        EXPECT_EQ(id_b.peer, a.swarm.local_peer_id());
        EXPECT_EQ(id_b.info.agent_version, "marrowfen/1.0.0 api/7878");
        EXPECT_EQ(id_b.info.protocol_version, "/marrowfen/1.0.0");
        EXPECT_EQ(id_b.info.listen_addrs.at(0), a.swarm.listen_addrs().at(0));
        auto id_a = a.of<event::IdentifyReceived>().at(0);
        EXPECT_EQ(id_a.info.agent_version, "marrowfen/1.0.0 api/9000");
        EXPECT_TRUE(b.of<event::PingResult>().at(0).rtt.has_value());
        EXPECT_TRUE(a.of<event::PingResult>().at(0).rtt.has_value());
        auto est = a.of<event::ConnectionEstablished>();
        EXPECT_EQ(est.size(), 1u);
        EXPECT_EQ(est.at(0).info.peer, b.swarm.local_peer_id());
        EXPECT_EQ(est.at(0).info.endpoint, Endpoint::Listener);
        EXPECT_TRUE(b.swarm.identify_info(a.swarm.local_peer_id()).has_value());

        b.swarm.disconnect(a.swarm.local_peer_id());
        EXPECT_TRUE(co_await eventually([&] { return !a.of<event::ConnectionClosed>().empty(); }));
        EXPECT_EQ(a.of<event::ConnectionClosed>().at(0).num_established, 0u);
        EXPECT_FALSE(a.swarm.is_connected(b.swarm.local_peer_id()));
    });
}

TEST(Swarm, BulkAndConcurrentStreamsKeepEveryByte) {
    asio::io_context io;
    Node a(io, 1), b(io, 2);
    serve_echo(a.swarm);
    a.listen();
    run(io, [&]() -> asio::awaitable<void> {
        auto c = co_await b.swarm.dial(a.addr());
        EXPECT_TRUE(c);
        auto big = pattern(6 * 1024 * 1024 + 123, 7);
        auto back = co_await echo_round(b.swarm, a.swarm.local_peer_id(), big);
        EXPECT_TRUE(back == big) << "echo of " << big.size() << " bytes differs (got " << back.size() << ")";

        int finished = 0;
        for (uint32_t i = 0; i < 8; ++i)
            asio::co_spawn(co_await asio::this_coro::executor, echo_one(&b.swarm, a.swarm.local_peer_id(), i, &finished),
                           asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return finished == 8; }, 20s));
        EXPECT_EQ(a.swarm.connections().size(), 1u);
    });
}

TEST(Swarm, WrongPeerIdIsRefusedAndNamesThePeerThere) {
    asio::io_context io;
    Node a(io, 1), b(io, 2);
    a.listen();
    run(io, [&]() -> asio::awaitable<void> {
        // a's address under the id of a node that is no more there (one that restarted with a new
        // key, say).
        auto other = PeerId::from_identity(ident(3));
        auto wrong = a.swarm.listen_addrs().at(0).with_peer_id(other);
        auto c = co_await b.swarm.dial(wrong);
        EXPECT_FALSE(c);
        if (!c) {
            EXPECT_EQ(c.error().kind, P2pError::Kind::PeerMismatch);
        }
        auto errors = b.of<event::OutgoingConnectionError>();
        EXPECT_EQ(errors.size(), 1u);
        if (errors.size() == 1) {
            EXPECT_EQ(errors[0].peer, other);
            EXPECT_EQ(errors[0].reached, a.swarm.local_peer_id());
        }
        // The connection to the peer that is there is kept, and its own id finds it.
        EXPECT_TRUE(b.swarm.is_connected(a.swarm.local_peer_id()));
        auto ok = co_await b.swarm.dial(a.addr());
        EXPECT_TRUE(ok);
        EXPECT_EQ(b.swarm.connections().size(), 1u);
        // That pairing of address and id waits now; the address itself does not.
        auto again = co_await b.swarm.dial(wrong, PeerCondition::Always);
        EXPECT_TRUE(!again && again.error().message == dial_backed_off);
        EXPECT_TRUE(co_await b.swarm.dial(a.swarm.listen_addrs().at(0), PeerCondition::Always));
    });
}

TEST(Swarm, UnknownProtocolFailsOnlyTheStream) {
    asio::io_context io;
    Node a(io, 1), b(io, 2);
    serve_echo(a.swarm);
    a.listen();
    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await b.swarm.dial(a.addr()));
        auto s = co_await b.swarm.open_stream(a.swarm.local_peer_id(), "/no/such/1.0.0");
        EXPECT_FALSE(s);
        if (!s) {
            EXPECT_EQ(s.error().kind, P2pError::Kind::Unsupported);
        }
        auto data = pattern(1000, 1);
        EXPECT_TRUE(co_await echo_round(b.swarm, a.swarm.local_peer_id(), data) == data);
    });
}

TEST(Swarm, PerPeerAndIncomingLimits) {
    asio::io_context io;
    SwarmConfig cfg = SwarmConfig::for_node(1);
    cfg.limits.max_established_incoming = 4;
    Node a(io, 1, cfg), b(io, 2), c(io, 3);
    a.listen();
    run(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await b.swarm.dial(a.addr(), PeerCondition::Always)) << i;
        auto fourth = co_await b.swarm.dial(a.addr(), PeerCondition::Always);
        // The listener refuses the fourth after the handshake; the dialer sees its own limit first.
        EXPECT_FALSE(fourth);
        if (!fourth) {
            EXPECT_EQ(fourth.error().kind, P2pError::Kind::PeerLimit);
            EXPECT_EQ(fourth.error().message, too_many_to_peer);
        }
        // A peer that is there is no failing address: the next dial need not wait.
        EXPECT_FALSE(b.swarm.dial_refusal(a.addr(), PeerCondition::Always));
        EXPECT_EQ(b.swarm.connections().size(), 3u);
        EXPECT_TRUE(co_await eventually([&] { return a.swarm.connections().size() == 3; }));
        // Inbound limit of 4: c gets one more, then is refused.
        EXPECT_TRUE(co_await c.swarm.dial(a.addr(), PeerCondition::Always));
        auto over = co_await c.swarm.dial(a.addr(), PeerCondition::Always);
        (void)over;
        co_await sleep(200ms);
        EXPECT_EQ(a.swarm.connections().size(), 4u);
        EXPECT_FALSE(a.of<event::IncomingConnectionError>().empty());
    });
}

TEST(Swarm, PendingIncomingLimitAndGarbageInput) {
    asio::io_context io;
    SwarmConfig cfg;
    cfg.limits.max_pending_incoming = 1;
    cfg.upgrade_timeout = 1s;
    SwarmConfig dialer;
    dialer.dial_backoff.first = 100ms;  // the refused dial is tried again below
    Node a(io, 1, cfg), b(io, 2, dialer);
    a.listen();
    run(io, [&]() -> asio::awaitable<void> {
        auto target = a.swarm.listen_addrs().at(0).tcp_target().value();
        asio::ip::tcp::endpoint ep(asio::ip::make_address(target.host), target.port);
        // A silent connection holds the only pending slot.
        asio::ip::tcp::socket silent(co_await asio::this_coro::executor);
        co_await silent.async_connect(ep, asio::use_awaitable);
        co_await sleep(50ms);
        auto refused = co_await b.swarm.dial(a.addr());
        EXPECT_FALSE(refused);
        // After the upgrade deadline the slot is free again.
        co_await sleep(1200ms);
        // Garbage in place of a handshake closes only that connection.
        asio::ip::tcp::socket junk(co_await asio::this_coro::executor);
        co_await junk.async_connect(ep, asio::use_awaitable);
        std::vector<uint8_t> bytes(64, 0xff);
        co_await asio::async_write(junk, asio::buffer(bytes), asio::use_awaitable);
        uint8_t sink[256];
        boost::system::error_code ec;
        for (;;) {
            auto [e, n] = co_await junk.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (e) {
                ec = e;
                break;
            }
        }
        EXPECT_TRUE(ec);  // closed by the listener
        auto ok = co_await b.swarm.dial(a.addr());
        EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
    });
}

TEST(Swarm, IdleConnectionsCloseButBusyOnesStay) {
    asio::io_context io;
    SwarmConfig cfg;
    cfg.idle_timeout = 300ms;
    Node a(io, 1, cfg), b(io, 2, cfg);
    serve_echo(a.swarm);
    a.listen();
    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await b.swarm.dial(a.addr()));
        auto s = co_await b.swarm.open_stream(a.swarm.local_peer_id(), echo);
        EXPECT_TRUE(s);
        co_await sleep(700ms);
        EXPECT_TRUE(b.swarm.is_connected(a.swarm.local_peer_id()));
        s = Result<Stream>(Stream());  // drop it
        EXPECT_TRUE(co_await eventually([&] { return !b.swarm.is_connected(a.swarm.local_peer_id()); }, 3s));
    });
}

TEST(Swarm, StreamTimeoutFailsTheRead) {
    asio::io_context io;
    Node a(io, 1), b(io, 2);
    a.swarm.set_stream_handler("/silent/1", [](Stream st) -> asio::awaitable<void> {
        std::vector<uint8_t> buf(10);
        (void)co_await st.read_some(buf);
    });
    a.listen();
    run(io, [&]() -> asio::awaitable<void> {
        std::vector<Multiaddr> addrs{a.addr()};
        auto s = co_await b.swarm.dial_peer(a.swarm.local_peer_id(), addrs);
        EXPECT_TRUE(s);
        auto st = co_await b.swarm.open_stream(a.swarm.local_peer_id(), "/silent/1");
        EXPECT_TRUE(st);
        st->set_timeout(100ms);
        std::vector<uint8_t> buf(10);
        auto r = co_await st->read_some(buf);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().kind, P2pError::Kind::Timeout);
        }
        EXPECT_TRUE(b.swarm.is_connected(a.swarm.local_peer_id()));
    });
}

// ---- which dials go ahead

namespace {

SwarmConfig quick_backoff() {
    SwarmConfig cfg = SwarmConfig::for_node(1);
    cfg.dial_backoff = BackoffSettings{300ms, 2s, 64};
    cfg.upgrade_timeout = 2s;
    return cfg;
}

// A loopback port with no listener behind it.
uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

}  // namespace

TEST(Swarm, DialRules) {
    asio::io_context io;
    Node a(io, 1, quick_backoff()), b(io, 2, quick_backoff());
    a.listen();
    b.listen();
    const auto dead = Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(closed_port())).value();
    const auto a_plain = a.swarm.listen_addrs().at(0);
    run(io, [&]() -> asio::awaitable<void> {
        auto first = co_await b.swarm.dial(a.addr());
        EXPECT_TRUE(first);
        struct Case {
            const char* name;
            Multiaddr addr;
            PeerCondition condition;
            // Expected: the existing connection, or a refusal before any packet with this text, or
            // (neither) a new attempt.
            bool existing;
            const char* refused;
        };
        const Case cases[] = {
            {"this node's own id", b.swarm.listen_addrs().at(0).with_peer_id(b.swarm.local_peer_id()),
             PeerCondition::Disconnected, false, dial_to_self},
            {"this node's own listener, under no id", b.swarm.listen_addrs().at(0), PeerCondition::Disconnected,
             false, dial_to_self},
            {"its own listener under another id", b.swarm.listen_addrs().at(0).with_peer_id(a.swarm.local_peer_id()),
             PeerCondition::Always, false, dial_to_self},
            {"a connected peer by its id", a.addr(), PeerCondition::Disconnected, true, nullptr},
            {"the address this node dialled it at, under no id", a_plain, PeerCondition::Disconnected, true, nullptr},
            {"the address this node dialled it at, to prove it", a.addr(), PeerCondition::NotAtAddress, true, nullptr},
        };
        for (const auto& c : cases) {
            const auto events = b.events.size();
            const auto conns = b.swarm.connections().size();
            auto r = co_await b.swarm.dial(c.addr, c.condition);
            if (c.existing) {
                EXPECT_TRUE(r && r->id == first->id) << c.name;
            } else if (c.refused) {
                EXPECT_FALSE(r) << c.name;
                if (!r) {
                    EXPECT_EQ(r.error().message, c.refused) << c.name;
                    EXPECT_EQ(r.error().kind, P2pError::Kind::Ourselves) << c.name;
                }
            }
            EXPECT_EQ(b.events.size(), events) << c.name << ": no event for a dial that never went out";
            EXPECT_EQ(b.swarm.connections().size(), conns) << c.name;
        }
        co_await sleep(100ms);
        EXPECT_TRUE(b.of<event::IncomingConnectionError>().empty()) << "b never reached its own listener";

        // a is connected to b only by b's dial: a dial of b's address by a proves it with a
        // connection of a's own, unless a peer connection is all that is asked for.
        auto reused = co_await a.swarm.dial(b.addr(), PeerCondition::Disconnected);
        EXPECT_TRUE(reused && reused->endpoint == Endpoint::Listener);
        auto proved = co_await a.swarm.dial(b.addr(), PeerCondition::NotAtAddress);
        EXPECT_TRUE(proved && proved->endpoint == Endpoint::Dialer);
        auto again = co_await a.swarm.dial(b.addr(), PeerCondition::NotAtAddress);
        EXPECT_TRUE(again && proved && again->id == proved->id);

        // A failed address waits: the second dial is refused at once, without an event, until the
        // wait is over; then it is tried again, and the wait doubles.
        auto failed = co_await b.swarm.dial(dead);
        EXPECT_FALSE(failed);
        EXPECT_EQ(b.of<event::OutgoingConnectionError>().size(), 1u);
        auto held = co_await b.swarm.dial(dead);
        EXPECT_FALSE(held);
        if (!held) {
            EXPECT_EQ(held.error().message, dial_backed_off);
            EXPECT_EQ(held.error().kind, P2pError::Kind::BackedOff);
        }
        auto held_by_id = co_await b.swarm.dial(dead.with_peer_id(a.swarm.local_peer_id()), PeerCondition::Always);
        EXPECT_FALSE(held_by_id);
        EXPECT_EQ(b.of<event::OutgoingConnectionError>().size(), 1u);
        co_await sleep(350ms);
        EXPECT_FALSE(co_await b.swarm.dial(dead));
        EXPECT_EQ(b.of<event::OutgoingConnectionError>().size(), 2u);
        co_await sleep(350ms);
        auto still = co_await b.swarm.dial(dead);
        EXPECT_TRUE(!still && still.error().message == dial_backed_off) << "600 ms after the second failure";
        EXPECT_EQ(b.of<event::OutgoingConnectionError>().size(), 2u);
    });
}

// A node restarted on the same address with a new key: the old id is not dialled there again,
// whether asked for by that address or through what identify told of the old node.
TEST(Swarm, AnAddressThatHoldsAnotherPeerIsNotDialledForTheOldOneAgain) {
    asio::io_context io;
    SwarmConfig cfg = quick_backoff();
    cfg.dial_backoff.most = 5s;
    auto old_node = std::make_unique<Node>(io, 1, cfg);
    Node b(io, 2, cfg);
    old_node->listen();
    const auto at = old_node->swarm.listen_addrs().at(0);
    const auto old_id = old_node->swarm.local_peer_id();
    std::unique_ptr<Node> new_node;
    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await b.swarm.dial(old_node->addr()));
        EXPECT_TRUE(co_await eventually([&] { return b.swarm.identify_info(old_id).has_value(); }));
        old_node->swarm.shutdown();
        EXPECT_TRUE(co_await eventually([&] { return !b.swarm.is_connected(old_id); }));
        co_await sleep(700ms);  // whatever the close left waiting is over
        new_node = std::make_unique<Node>(io, 3, cfg);
        auto bound = new_node->swarm.listen(at);
        EXPECT_TRUE(bound) << (bound ? "" : bound.error().message);
        if (!bound) co_return;

        // Through identify's addresses: the new node answers there.
        auto first = co_await b.swarm.dial_peer(old_id);
        EXPECT_TRUE(!first && first.error().kind == P2pError::Kind::PeerMismatch)
            << (first ? "connected" : first.error().message);
        EXPECT_EQ(b.of<event::OutgoingConnectionError>().size(), 1u);
        auto told = b.swarm.identify_info(old_id);
        EXPECT_TRUE(told.has_value());
        if (told) {
            for (const auto& a : told->listen_addrs) EXPECT_NE(a.without_peer_id(), at) << "still told of the old node";
        }
        // Well past the first wait (300 ms) and twice over it, the pairing is still held, for as
        // long as the longest wait (5 s); the new node stays reachable there by its own id.
        co_await sleep(700ms);
        auto again = co_await b.swarm.dial(at.with_peer_id(old_id), PeerCondition::Always);
        EXPECT_TRUE(!again && again.error().message == dial_backed_off) << (again ? "dialled" : again.error().message);
        std::vector<Multiaddr> there{at};
        auto by_peer = co_await b.swarm.dial_peer(old_id, there);
        EXPECT_TRUE(!by_peer && by_peer.error().message == dial_backed_off)
            << (by_peer ? "dialled" : by_peer.error().message);
        EXPECT_EQ(b.of<event::OutgoingConnectionError>().size(), 1u) << "the old id was dialled there again";
        auto held = b.swarm.dial_held_until(at.with_peer_id(old_id));
        EXPECT_TRUE(held && *held > std::chrono::steady_clock::now() + 2s);
        EXPECT_TRUE(co_await b.swarm.dial(new_node->addr()));
    });
}

TEST(Swarm, DialsOfOneAddressAtOnceShareOneConnection) {
    asio::io_context io;
    Node a(io, 1), b(io, 2);
    a.listen();
    run(io, [&]() -> asio::awaitable<void> {
        int done = 0;
        std::vector<ConnectionId> ids;
        for (int i = 0; i < 5; ++i)
            asio::co_spawn(b.swarm.executor(), [&]() -> asio::awaitable<void> {
                auto r = co_await b.swarm.dial(a.addr());
                if (r) ids.push_back(r->id);
                ++done;
            }, asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return done == 5; }));
        EXPECT_EQ(ids.size(), 5u);
        EXPECT_EQ(std::set<ConnectionId>(ids.begin(), ids.end()).size(), 1u);
        EXPECT_EQ(b.swarm.connections().size(), 1u);
    });
}

TEST(Swarm, APeerThatClosesWhatWeDialledBeforeAnyStreamWaits) {
    asio::io_context io;
    SwarmConfig full = quick_backoff();
    full.limits.max_established_incoming = 1;
    Node a(io, 1, full), b(io, 2, quick_backoff()), c(io, 3, quick_backoff());
    a.listen();
    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await b.swarm.dial(a.addr()));
        // a holds its one inbound connection: c's is closed by a right after the handshake.
        (void)co_await c.swarm.dial(a.addr());
        EXPECT_TRUE(co_await eventually([&] { return !c.swarm.is_connected(a.swarm.local_peer_id()); }));
        auto again = co_await c.swarm.dial(a.addr());
        EXPECT_TRUE(!again && again.error().message == dial_backed_off);
        auto by_peer = co_await c.swarm.dial_peer(a.swarm.local_peer_id());
        EXPECT_TRUE(!by_peer && by_peer.error().message == dial_backed_off);
        EXPECT_TRUE(!by_peer && by_peer.error().kind == P2pError::Kind::BackedOff);
    });
}

// At the incoming limit a newcomer takes the place of the incoming connection idle longest, once
// that one has been idle long enough; a busy one, a kept peer's and a young one keep theirs.
TEST(Swarm, AtTheIncomingLimitTheConnectionIdleLongestGivesWay) {
    struct Case {
        const char* name;
        bool keep_first, busy_first;
        std::chrono::milliseconds room_after;
        int gone;  // 0: the first (idle longest), 1: the second, -1: none, the newcomer is refused
    };
    for (const Case& k : {Case{"idle longest goes", false, false, 200ms, 0}, Case{"a kept peer stays", true, false, 200ms, 1},
                          Case{"a busy one stays", false, true, 200ms, 1}, Case{"none idle long enough", false, false, 10s, -1}}) {
        SCOPED_TRACE(k.name);
        asio::io_context io;
        SwarmConfig cfg = SwarmConfig::for_node(1);
        cfg.limits.max_established_incoming = 2;
        cfg.incoming_room_after = k.room_after;
        Node a(io, 1, cfg), b(io, 2), c(io, 3), d(io, 4);
        const std::array<Node*, 2> first_two{&b, &c};
        serve_echo(a.swarm);
        a.listen();
        if (k.keep_first) a.swarm.set_kept_peers({b.swarm.local_peer_id()});
        run(io, [&]() -> asio::awaitable<void> {
            const auto at = a.swarm.local_peer_id();
            EXPECT_TRUE(co_await b.swarm.dial(a.addr()));
            std::optional<Stream> held;
            if (k.busy_first) {
                auto s = co_await b.swarm.open_stream(at, echo);
                EXPECT_TRUE(s);
                if (s) held.emplace(std::move(*s));
            }
            co_await sleep(50ms);
            EXPECT_TRUE(co_await c.swarm.dial(a.addr()));
            co_await sleep(400ms);  // both idle past 200 ms, the first longer
            (void)co_await d.swarm.dial(a.addr());
            if (k.gone < 0) {
                EXPECT_TRUE(co_await eventually([&] { return !a.of<event::IncomingConnectionError>().empty(); }));
                EXPECT_TRUE(co_await eventually([&] { return !d.swarm.is_connected(at); }));
            } else {
                auto gone = [&] { return !first_two[k.gone]->swarm.is_connected(at); };
                EXPECT_TRUE(co_await eventually(gone, 3s));
                EXPECT_TRUE(a.of<event::IncomingConnectionError>().empty());
            }
            co_await sleep(200ms);
            std::set<PeerId> left;
            for (const auto& conn : a.swarm.connections()) left.insert(conn.peer);
            std::set<PeerId> want{b.swarm.local_peer_id(), c.swarm.local_peer_id()};
            if (k.gone >= 0) {
                want.erase(first_two[k.gone]->swarm.local_peer_id());
                want.insert(d.swarm.local_peer_id());
            }
            EXPECT_EQ(left, want);
        });
    }
}

// Above the bound, the connections idle longest go down to the low mark; a kept peer's never.
TEST(Swarm, AboveTheBoundTheConnectionsIdleLongestGoDownToTheLowMark) {
    struct Case {
        const char* name;
        bool keep_first;  // the one idle longest
        std::array<size_t, 2> gone, left;  // of b, c, d, e by index
    };
    for (const Case& k : {Case{"none kept", false, {0, 1}, {2, 3}}, Case{"the first kept", true, {1, 2}, {0, 3}}}) {
        SCOPED_TRACE(k.name);
        asio::io_context io;
        SwarmConfig cfg;
        cfg.trim_above = 3;
        cfg.trim_to = 2;
        cfg.trim_grace = 200ms;
        Node a(io, 1, cfg), b(io, 2), c(io, 3), d(io, 4), e(io, 5);
        const std::array<Node*, 4> peers{&b, &c, &d, &e};
        serve_echo(a.swarm);
        a.listen();
        if (k.keep_first) a.swarm.set_kept_peers({b.swarm.local_peer_id()});
        run(io, [&]() -> asio::awaitable<void> {
            const auto at = a.swarm.local_peer_id();
            for (size_t i = 0; i < 3; ++i) {
                Node& n = *peers[i];
                EXPECT_TRUE(co_await n.swarm.dial(a.addr()));
                co_await sleep(30ms);  // idle since one after another
            }
            co_await sleep(300ms);  // all three past the grace
            EXPECT_EQ(a.swarm.connections().size(), 3u);
            // The fourth is young and busy: two idle ones go, down to two.
            EXPECT_TRUE(co_await e.swarm.dial(a.addr()));
            auto s = co_await e.swarm.open_stream(at, echo);
            EXPECT_TRUE(s);
            auto two_gone = [&] {
                return !peers[k.gone[0]]->swarm.is_connected(at) && !peers[k.gone[1]]->swarm.is_connected(at);
            };
            EXPECT_TRUE(co_await eventually(two_gone, 3s));
            co_await sleep(400ms);
            std::set<PeerId> left;
            for (const auto& conn : a.swarm.connections()) left.insert(conn.peer);
            EXPECT_EQ(left, (std::set<PeerId>{peers[k.left[0]]->swarm.local_peer_id(),
                                              peers[k.left[1]]->swarm.local_peer_id()}));
            // A connection closed for the bound is no failed dial: the peer may come back at once.
            Node& back = *peers[k.gone[0]];
            auto again = co_await back.swarm.dial(a.addr());
            EXPECT_TRUE(again) << (again ? "" : again.error().message);
        });
    }
}

TEST(Swarm, OfTwoIdleConnectionsToOnePeerBothEndsDropTheSameOne) {
    asio::io_context io;
    SwarmConfig cfg;
    cfg.trim_above = 64;  // far above: only the spare one goes
    cfg.trim_to = 48;
    cfg.trim_grace = 200ms;
    Node a(io, 1, cfg), b(io, 2, cfg);
    a.listen();
    b.listen();
    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await b.swarm.dial(a.addr(), PeerCondition::Always));
        EXPECT_TRUE(co_await a.swarm.dial(b.addr(), PeerCondition::Always));
        auto both_two = [&] { return a.swarm.connections().size() == 2 && b.swarm.connections().size() == 2; };
        EXPECT_TRUE(co_await eventually(both_two));
        // Each end keeps the one the smaller id dialled: the same connection.
        const bool a_smaller = a.swarm.local_peer_id() < b.swarm.local_peer_id();
        auto both_one = [&] { return a.swarm.connections().size() == 1 && b.swarm.connections().size() == 1; };
        EXPECT_TRUE(co_await eventually(both_one, 3s));
        co_await sleep(400ms);
        EXPECT_EQ(a.swarm.connections().size(), 1u);
        EXPECT_EQ(b.swarm.connections().size(), 1u);
        if (a.swarm.connections().size() != 1 || b.swarm.connections().size() != 1) co_return;
        EXPECT_EQ(a.swarm.connections()[0].endpoint, a_smaller ? Endpoint::Dialer : Endpoint::Listener);
        EXPECT_EQ(b.swarm.connections()[0].endpoint, a_smaller ? Endpoint::Listener : Endpoint::Dialer);
    });
}

namespace metadata_dial {

// In the child: network and mount namespaces of its own, where 169.254.169.254 is on loopback and
// a hosts file names it, so that nothing leaves the machine. Dials it in three forms and reports
// each error and how many connections its listener took. Exit code 2: no namespaces here.
[[noreturn]] void child(int out) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    if (std::system("ip link set lo up && ip addr add 169.254.169.254/32 dev lo") != 0) ::_exit(4);
    char hosts[] = "/tmp/mf-swarm-hosts-XXXXXX";
    const int fd = ::mkstemp(hosts);
    const std::string names = "127.0.0.1 localhost\n169.254.169.254 metadata.mfdial.test\n";
    if (fd < 0 || ::write(fd, names.data(), names.size()) != static_cast<ssize_t>(names.size())) ::_exit(5);
    ::close(fd);
    if (::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(6);
    ::unlink(hosts);  // the mount keeps it

    asio::io_context io;
    asio::ip::tcp::acceptor metadata(io, {asio::ip::make_address("169.254.169.254"), 0});
    const auto port = std::to_string(metadata.local_endpoint().port());
    int accepted = 0;
    std::function<void()> accept_next = [&] {
        metadata.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket) {
            if (ec) return;
            ++accepted;
            accept_next();
        });
    };
    accept_next();
    Node b(io, 2);
    std::string report;
    run(io, [&]() -> asio::awaitable<void> {
        for (const char* host : {"/ip4/169.254.169.254", "/ip6/::ffff:169.254.169.254", "/dns4/metadata.mfdial.test"}) {
            auto r = co_await b.swarm.dial(Multiaddr::parse(std::string(host) + "/tcp/" + port).value());
            report += std::string(host) + "\t" + (r ? "connected" : r.error().message) + "\n";
        }
        metadata.close();
    });
    report += "accepted " + std::to_string(accepted) + "\n";
    if (::write(out, report.data(), report.size()) != static_cast<ssize_t>(report.size())) ::_exit(7);
    ::_exit(0);
}

}  // namespace metadata_dial

// The swarm never connects to the cloud metadata address, written as an address or behind a name.
TEST(Swarm, NeverDialsTheMetadataAddress) {
    auto forked = mw_test::run_forked(metadata_dial::child);
    ASSERT_TRUE(forked);
    const std::string report = forked->report;
    if (forked->exit_code == 2) GTEST_SKIP() << "no network namespaces here (needs root)";
    ASSERT_EQ(forked->exit_code, 0) << report;
    EXPECT_EQ(report,
              "/ip4/169.254.169.254\trefused to dial the cloud metadata address\n"
              "/ip6/::ffff:169.254.169.254\trefused to dial the cloud metadata address\n"
              "/dns4/metadata.mfdial.test\trefused to dial the cloud metadata address\n"
              "accepted 0\n");
}
