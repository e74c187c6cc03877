// The node's queues and handles, driven without a network: the test plays the node loop.
#include <gtest/gtest.h>

#include "co_assert.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mw_core/hex.hpp"
#include "mw_core/dht_keys.hpp"
#include "pending.hpp"
#include "mw_dht/queues.hpp"

namespace {

namespace asio = boost::asio;

using namespace mw_dht::node;

// Runs `f` as a coroutine on a context of its own until no work is left. An exception from the
// body is rethrown by the completion handler and so comes out of `io.run()`. `done` catches the
// quiet failure: if the body is still suspended when the context runs out of work, `run` returns
// without it having finished. A failed CO_ASSERT ends only `f`, so `done` is still set and the
// failure is reported by the macro alone.
template <class F>
void run(F f) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await f(io);
        done = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run();
    EXPECT_TRUE(done);
}

// Suspends on a timer instead of blocking: the context has a single thread, and the other
// coroutines of a test can run only while this one waits.
asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

// A key of one repeated byte, so keys from different bytes differ, and a key compared later tells
// which command or event it came from.
Key key_of(uint8_t b) {
    Key k;
    k.fill(b);
    return k;
}

TEST(NodeHandles, FullQueueWaitsUntilTheLoopTakesOne) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto q = make_queues(io.get_executor());
        auto tx = q.node.sender();
        // Fills the queue exactly; each of these sends finds room, so awaiting them in the test's
        // own coroutine does not get stuck.
        for (size_t i = 0; i < queue_capacity; ++i) EXPECT_TRUE((co_await tx.lookup_blob(key_of(1))).has_value());
        bool returned = false;
        // This send is expected to wait, so it needs its own coroutine; awaited here, it would
        // stop the test before it could take a command out.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto k = key_of(2);
            Bytes value{1, 2, 3};
            auto r = co_await tx.announce_blob(k, std::move(value));
            EXPECT_TRUE(r.has_value());
            returned = true;
        }, asio::detached);
        // Gives the sender time to start and reach the full queue. `returned` still being false
        // then shows that it waits and does not fail.
        co_await sleep_ms(50);
        EXPECT_FALSE(returned);
        // Frees one place, which is what the waiting sender needs; the sleep below lets it resume.
        auto first = q.commands.try_receive();
        CO_ASSERT(first);
        EXPECT_TRUE(std::holds_alternative<DhtCommand::LookupBlob>(first->v));
        co_await sleep_ms(20);
        EXPECT_TRUE(returned);
        // First in, first out: the waiting command comes last.
        for (size_t i = 1; i < queue_capacity; ++i) CO_ASSERT(q.commands.try_receive());
        auto last = q.commands.try_receive();
        CO_ASSERT(last);
        auto* blob = std::get_if<DhtCommand::AnnounceBlob>(&last->v);
        CO_ASSERT(blob != nullptr);
        // The bytes were moved into the call before it waited, so this also shows that they
        // outlast the wait.
        EXPECT_EQ(blob->value, (Bytes{1, 2, 3}));
    });
}

TEST(NodeHandles, ClosedQueueGivesTheTextsAndIsAliveTurnsFalse) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto q = make_queues(io.get_executor());
        // Made before the queue closes, to show that closing reaches senders already handed out;
        // the one made after it is checked below.
        auto early = q.node.sender();
        EXPECT_TRUE(early.is_alive());
        q.commands.close();
        EXPECT_FALSE(early.is_alive());
        EXPECT_FALSE(q.node.sender().is_alive());
        // With the queue closed each call comes back with an error and does not wait. The text
        // names the operation, so every kind of command is tried once.
        auto r1 = co_await early.lookup_blob(key_of(1));
        EXPECT_EQ(r1.error().message, "failed to send blob lookup: channel closed");
        EXPECT_EQ((co_await early.announce_blob(key_of(1), Bytes{})).error().message, "failed to send blob announce: channel closed");
        EXPECT_EQ((co_await early.withdraw_compute(key_of(1))).error().message, "failed to send compute withdraw: channel closed");
        EXPECT_EQ((co_await early.lookup_compute(key_of(1))).error().message, "failed to send compute lookup: channel closed");
        mw_core::protocol::ComputeOfferMessage offer;
        EXPECT_EQ((co_await early.announce_compute(offer)).error().message, "failed to send compute announce: channel closed");
        EXPECT_EQ((co_await early.announce_collection(key_of(1), Bytes{})).error().message,
                  "failed to send collection announce: channel closed");
        EXPECT_EQ((co_await early.lookup_collection(key_of(1))).error().message,
                  "failed to send collection lookup: channel closed");
        EXPECT_EQ((co_await early.connect_peer_str("/ip4/127.0.0.1/tcp/1")).error().message,
                  "failed to send connect command: channel closed");
        mw_core::protocol::RepoAnnouncement ann;
        EXPECT_EQ((co_await q.node.announce(ann)).error().message, "failed to send announce command: channel closed");
        // `send` hands the command back.
        DhtCommand cmd = DhtCommand::LookupBlob{key_of(9)};
        // The command is moved into `send`, so on failure the error is the only place the caller
        // can get it back from. The key 9 checks that it is the same command and not an empty one.
        auto back = co_await early.send(std::move(cmd));
        CO_ASSERT(!(back));
        EXPECT_EQ(back.error().message(), "channel closed");
        auto* lb = std::get_if<DhtCommand::LookupBlob>(&back.error().command.v);
        CO_ASSERT(lb != nullptr);
        EXPECT_EQ(lb->key, key_of(9));
    });
}

TEST(NodeHandles, BadMultiaddrQueuesNothing) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto q = make_queues(io.get_executor());
        auto r = co_await q.node.connect_peer_str("localhost");
        CO_ASSERT(!(r));
        EXPECT_TRUE(r.error().message.starts_with("invalid multiaddr 'localhost': ")) << r.error().message;
        // Something must follow the prefix, the parser's reason, but its wording is left open.
        EXPECT_GT(r.error().message.size(), std::string("invalid multiaddr 'localhost': ").size());
        // The address is parsed before anything is queued, so a bad one leaves the loop nothing to
        // read.
        EXPECT_FALSE(q.commands.ready());
        EXPECT_TRUE((co_await q.node.connect_peer_str("/ip4/127.0.0.1/tcp/4001")).has_value());
        auto c = q.commands.try_receive();
        CO_ASSERT(c);
        // The queued command carries a parsed address; turning it back into text must give the
        // input unchanged.
        EXPECT_EQ(std::get<DhtCommand::Connect>(c->v).addr.to_string(), "/ip4/127.0.0.1/tcp/4001");
    });
}

TEST(NodeHandles, LastSenderGoneIsSeenAfterQueuedCommands) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto q = make_queues(io.get_executor());
        int woken = 0;
        // Registered while the senders still exist, so that the moment the last one goes is not
        // missed.
        q.commands.on_senders_gone([&] { ++woken; });
        {
            // Moving the handle into this block makes it end here together with `tx`. Both can
            // send, and the callback is to run once, for the last of them, not once for each.
            auto node = std::move(q.node);
            auto tx = node.sender();
            EXPECT_TRUE((co_await tx.lookup_blob(key_of(3))).has_value());
        }
        EXPECT_EQ(woken, 1);
        // The senders count as gone although a command is still queued, so a loop that stopped on
        // `senders_gone` alone would lose it. It has to empty the queue first.
        EXPECT_TRUE(q.commands.senders_gone());
        EXPECT_TRUE(q.commands.ready());
        EXPECT_TRUE(q.commands.try_receive());
    });
}

TEST(NodeHandles, PeerCountReplyAndDroppedSides) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        {
            auto [reply, wait] = peer_count_channel(io.get_executor());
            reply.send(3);
            auto n = co_await wait.wait();
            CO_ASSERT(n);
            EXPECT_EQ(*n, 3u);
        }
        {
            auto [reply, wait] = peer_count_channel(io.get_executor());
            { auto gone = std::move(reply); }
            // Destroying the reply side ends the wait with an empty result; otherwise a caller
            // would hang when the loop goes away without answering.
            EXPECT_FALSE(co_await wait.wait());
        }
        {
            // The caller gave up first: answering is harmless.
            auto [reply, wait] = peer_count_channel(io.get_executor());
            { auto gone = std::move(wait); }
            // There is nothing to compare: the check is that the call returns without throwing.
            reply.send(7);
        }
    });
}

TEST(NodeHandles, EventsEndAfterTheQueuedOnesAndDropWhenReceiverGone) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto q = make_queues(io.get_executor());
        auto rx = q.node.take_events();
        CO_ASSERT(rx);
        // The receiver can be taken once; a second call gives nothing, so two readers cannot share
        // the events.
        EXPECT_FALSE(q.node.take_events());
        {
            // Moving the sender into the block destroys it at the end, with one event still in the
            // queue. That event must be delivered before the receiver sees the end.
            auto tx = std::move(q.events);
            DhtEvent ev = DhtEvent::BlobNotFound{key_of(5)};
            EXPECT_TRUE(co_await tx.send(std::move(ev)));
        }
        auto e = co_await rx->recv();
        CO_ASSERT(e);
        EXPECT_EQ(std::get<DhtEvent::BlobNotFound>(e->v).key, key_of(5));
        // An empty result marks the end of the stream, not a queue that is empty for now.
        EXPECT_FALSE(co_await rx->recv());

        auto q2 = make_queues(io.get_executor());
        { auto rx2 = q2.node.take_events(); }
        DhtEvent rec = DhtEvent::BlobRecord{{1}};
        // With the receiver gone the send reports false at once, so a node loop is not held up by
        // an application that stopped listening.
        EXPECT_FALSE(co_await q2.events.send(std::move(rec)));
    });
}

// A consumer that gives up waiting for an event (racing a timer) must neither lose the next event
// nor leave the queue unable to buffer: the node loop would then wait on every event it sends.
TEST(NodeHandles, AGivenUpEventWaitLosesNothingAndTheQueueStillBuffers) {
    using namespace asio::experimental::awaitable_operators;
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto q = make_queues(io.get_executor());
        auto rx = q.node.take_events();
        CO_ASSERT(rx);
        // Several rounds, so that damage done by each cancelled wait would add up.
        for (int round = 0; round < 3; ++round) {
            asio::steady_timer t(io, std::chrono::milliseconds(20));
            // `||` ends with the first side to finish and cancels the other. `as_tuple` hands over
            // the timer's error code as a value, not as an exception. Index 1 is the timer, the
            // expected winner as nothing has been sent.
            auto r = co_await (rx->recv() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
            EXPECT_EQ(r.index(), 1u);
        }
        size_t sent = 0;
        // Sent from a coroutine of its own, so that a send that gets stuck shows up as a low
        // `sent` and does not hang the test.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (size_t i = 0; i < queue_capacity; ++i) {
                DhtEvent ev = DhtEvent::BlobNotFound{key_of(static_cast<uint8_t>(i))};
                if (!co_await q.events.send(std::move(ev))) co_return;
                ++sent;
            }
        }, asio::detached);
        // All go into the buffer while nobody reads; a queue that lost its buffer would keep the
        // sender at the first event.
        for (int waited = 0; sent < queue_capacity && waited < 10000; waited += 10) co_await sleep_ms(10);
        EXPECT_EQ(sent, queue_capacity);
        for (size_t i = 0; i < queue_capacity; ++i) {
            auto e = co_await rx->recv();
            CO_ASSERT(e);
            // The keys must come back in sending order. The index is cut to a byte, so keys repeat
            // after 256 events.
            EXPECT_EQ(std::get<DhtEvent::BlobNotFound>(e->v).key, key_of(static_cast<uint8_t>(i)));
        }
    });
}

// A wait that loses the race with a timer after its event came hands that event to the next wait:
// none is lost, none comes out of turn.
TEST(NodeHandles, EventsRacingATimerAreNeitherLostNorReordered) {
    using namespace asio::experimental::awaitable_operators;
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto q = make_queues(io.get_executor());
        auto rx = q.node.take_events();
        CO_ASSERT(rx);
        // Below 256, so each event has its own key and a lost, doubled or swapped one shows.
        constexpr int kEvents = 200;
        std::vector<Key> got;
        for (int i = 0; i < kEvents; ++i) {
            DhtEvent ev = DhtEvent::BlobNotFound{key_of(static_cast<uint8_t>(i))};
            // The event is queued before the race starts, so both sides can finish at nearly the
            // same time.
            CO_ASSERT(co_await q.events.send(std::move(ev)));
            asio::steady_timer t(io, std::chrono::milliseconds(0));  // due at once: the race is close
            auto r = co_await (rx->recv() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
            // Index 1 means that the timer won; the event is not counted here and must turn up in
            // a later wait or in the final drain.
            if (r.index() == 0 && std::get<0>(r)) got.push_back(std::get<DhtEvent::BlobNotFound>(std::get<0>(r)->v).key);
        }
        { auto end = std::move(q.events); }
        // Collects what the lost races left behind. The sender was destroyed just above, so the
        // loop ends with an empty result and does not wait for more.
        for (;;) {
            auto e = co_await rx->recv();
            if (!e) break;
            got.push_back(std::get<DhtEvent::BlobNotFound>(e->v).key);
        }
        // Checked first, since the comparison below indexes `got` up to `kEvents`.
        CO_ASSERT(got.size() == static_cast<size_t>(kEvents));
        for (int i = 0; i < kEvents; ++i) EXPECT_EQ(got[i], key_of(static_cast<uint8_t>(i))) << i;
    });
}

// Waking the loop out of its wait for a command leaves the queue's whole room to the senders.
TEST(NodeHandles, WakingTheWaitingLoopKeepsTheCommandQueueBuffering) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto q = make_queues(io.get_executor());
        auto tx = q.node.sender();
        // Repeated, so that a place lost at each wake would leave the queue clearly short.
        for (int round = 0; round < 3; ++round) {
            bool woke = false;
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                auto c = co_await q.commands.receive();
                // A wake ends the wait without a command, so an empty result does not by itself
                // mean that the queue is closed.
                EXPECT_FALSE(c);
                woke = true;
            }, asio::detached);
            // Lets the coroutine reach its wait, since the test is about waking a receiver that is
            // already waiting.
            co_await sleep_ms(10);
            q.commands.wake();
            for (int waited = 0; !woke && waited < 10000; waited += 10) co_await sleep_ms(10);
            EXPECT_TRUE(woke);
        }
        // `try_send` does not wait for room, so a missing place shows as a failed send and not as
        // a test that hangs.
        for (size_t i = 0; i < queue_capacity; ++i) {
            DhtCommand cmd = DhtCommand::LookupBlob{key_of(static_cast<uint8_t>(i))};
            EXPECT_TRUE(tx.try_send(std::move(cmd)).has_value()) << i;
        }
        for (size_t i = 0; i < queue_capacity; ++i) {
            auto c = q.commands.try_receive();
            CO_ASSERT(c);
            // The first command out is the first one sent, so the wakes left nothing of their own
            // in the queue.
            EXPECT_EQ(std::get<DhtCommand::LookupBlob>(c->v).key, key_of(static_cast<uint8_t>(i)));
        }
    });
}

TEST(NodeHelpers, AgentApiPort) {
    struct Case {
        std::string agent;
        std::optional<uint16_t> port;
    };
    // The cases sit at the edges of the parser. "api/123456" is ten bytes and fails on length,
    // "api/65536" passes that and fails on range, and "api/00080" uses all five digits for 80.
    // "api/x api/81" shows that a bad piece is skipped, and U+3000 that the split goes beyond
    // ASCII spaces.
    for (const auto& c : std::vector<Case>{{"marrowfen/1.0.0 api/7878", 7878},
                                           {"api/0", std::nullopt},
                                           {"api/65536", std::nullopt},
                                           {"api/123456", std::nullopt},
                                           {"api/80 api/81", 80},
                                           {"api/x api/81", 81},
                                           {"xapi/80", std::nullopt},
                                           {"api/", std::nullopt},
                                           {"a\u3000api/65535", 65535},
                                           {"api/00080", 80}})
        EXPECT_EQ(parse_agent_api_port(c.agent), c.port) << c.agent;
}

TEST(NodeHelpers, Loopback) {
    struct Case {
        std::string addr;
        bool loopback;
    };
    for (const auto& c : std::vector<Case>{{"/ip4/127.5.5.5/tcp/1", true},
                                           {"/ip6/::1/tcp/1", true},
                                           {"/ip4/10.0.0.1/tcp/1", false},
                                           {"/dns4/localhost/tcp/1", false}}) {
        auto a = mw_p2p::Multiaddr::parse(c.addr);
        ASSERT_TRUE(a) << c.addr;
        EXPECT_EQ(multiaddr_is_loopback(*a), c.loopback) << c.addr;
    }
}

TEST(NodeHelpers, PanicPayload) {
    // One case for a standard exception, one for a thrown string, and an int that none of the
    // typed handlers takes, which leaves the fixed text.
    EXPECT_EQ(panic_payload_str(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
    EXPECT_EQ(panic_payload_str(std::make_exception_ptr(std::string("text"))), "text");
    EXPECT_EQ(panic_payload_str(std::make_exception_ptr(42)), "non-string panic payload");
}

TEST(NodeHelpers, PendingTableEmptiesWholeAtItsBound) {
    PendingLookups t;
    // The size is tested before each insertion, so the last of these sees 4095 entries and empties
    // nothing.
    for (uint64_t i = 0; i < PendingLookups::max_entries; ++i) t.insert(i, PendingKind::Blob, key_of(1));
    EXPECT_EQ(t.size(), 4096u);
    // This one sees 4096, clears the table and then stores itself, which is why the size is 1 and
    // query 0 is gone.
    t.insert(99999, PendingKind::Repo, key_of(2));
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.find(0), nullptr);
    auto e = t.take(99999);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first, PendingKind::Repo);
    // `take` removes what it returns, so a second call for the same query would find nothing.
    EXPECT_EQ(t.size(), 0u);
}

// Expected digests from Python's hashlib.
TEST(NodeKeys, PrefixedDigests) {
    using namespace mw_core::keys;
    auto hex = [](const Key& k) { return mw_core::hex::encode(k); };
    mw_core::PeerId::Bytes pb;
    // The bytes 0 to 31 all differ, so a change in their order would change the digest; the blob
    // id below repeats one byte and could not show that.
    for (int i = 0; i < 32; ++i) pb[i] = static_cast<uint8_t>(i);
    mw_core::types::BlobId::Bytes bb;
    bb.fill(0xab);
    // These digests pin the addresses under which nodes store and look up. If a computation
    // changed, a node would search under keys where records put by older nodes are not found.
    EXPECT_EQ(hex(compute_offer_address(mw_core::PeerId(pb))), "12c2003f53b9696cf49e8d03f8d9e897344403d339bd01a79c8ef2a811fbb4ee");
    EXPECT_EQ(hex(blob_dht_address(mw_core::types::BlobId(bb))), "b23b55023b015b692f9e32df4e8cb5c138af78b838610a285d55ac31a0fdf986");
    EXPECT_EQ(hex(collection_dht_address("m-1")), "a982094f132bb1805e7176c29a8cb79e6fffc33d44bfbb6515173c4db640e75f");
    EXPECT_EQ(hex(cache_dht_address("linux-cargo-abc")), "f4a372666192dd81079af225b60cda740dcb844d02458abc9750418d4b265d23");
    EXPECT_EQ(hex(model_name_dht_address("Llama-3B")), "ec801193462ae6c00bdc0c4884948d37122a995c071305d9a7e1052d815425df");
    EXPECT_EQ(hex(model_arch_dht_address("LLAMA")), "f8fdb9519df0936022845d6d0179596926f0eee4711f8081e2dfcbf7bffd214a");
}

}  // namespace
