// The network start-up announces the blobs stored in the node's data folder: another node's
// lookup then finds a verified announcement for each blob that has metadata.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include <iostream>

#include "../../mw-core/tests/test_ports.hpp"
#include "../../mw-dht/tests/co_assert.hpp"
#include "node/network_start.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/log.hpp"
#include "mw_core/protocol.hpp"
#include "mw_dht/node_loop.hpp"
#include "mw_lfs/blob_store.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace mw_dht::node;

// sha256("hello") and sha256("marrowfen:blob:" || its 32 bytes), from hashlib.
constexpr const char* kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* kHelloKey = "2968023946611cd83bd7bd2ac4dac52991b662aa210ce1a28abae029e20b810c";

uint16_t free_port() { return mw_test::reserve_port(); }

Key key_of(const char* hex) {
    Key k{};
    auto id = mw_core::BlobId::from_str(hex);
    std::copy(id->bytes().begin(), id->bytes().end(), k.begin());
    return k;
}

asio::awaitable<std::optional<DhtEvent>> next_event(EventReceiver& rx, int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    auto r = co_await (rx.recv() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// Looks the blob key up until a record arrives (again every second, while the peers are still
// meeting), or, with `accept_miss`, until the first definite miss.
asio::awaitable<std::optional<DhtEvent>> lookup(DhtNode& node, EventReceiver& rx, const Key& key, bool accept_miss) {
    for (int attempt = 0; attempt < 15; ++attempt) {
        if (!co_await node.sender().lookup_blob(key)) co_return std::nullopt;
        for (int i = 0; i < 10; ++i) {
            auto e = co_await next_event(rx, 100);
            if (!e) continue;
            if (std::holds_alternative<DhtEvent::BlobRecord>(e->v)) co_return e;
            if (auto* miss = std::get_if<DhtEvent::BlobNotFound>(&e->v); miss && miss->key == key) {
                if (accept_miss) co_return e;
                break;
            }
        }
    }
    co_return std::nullopt;
}

// Shuts the node down and waits until its loop has ended (its event queue ends after the swarm is
// gone): a loop still pending when the context goes would outlive the services its timers use.
asio::awaitable<void> shut_down(DhtNode& node, std::optional<EventReceiver>& events) {
    if (!events) events = node.take_events();
    DhtCommand stop = DhtCommand::Shutdown{};  // named: see the GCC 12 note on co_await temporaries
    co_await node.send(std::move(stop));
    if (!events) co_return;
    for (;;) {
        auto ev = co_await events->recv();  // named: GCC 12 mishandles co_await inside a condition
        if (!ev) co_return;
    }
}

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("mw-network-blobs-" + mw_core::crypto::random_alphanumeric(10));
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A node on a free loopback port, without mDNS, keeping its blobs under `data_dir`.
mw_core::config::Config loopback_config(const fs::path& data_dir) {
    mw_core::config::Config cfg;
    cfg.p2p_listen = "127.0.0.1";
    cfg.p2p_port = free_port();
    cfg.api_port = free_port();
    cfg.enable_mdns = false;
    cfg.data_dir = data_dir;
    return cfg;
}

// Runs `body` on a fresh context for at most `seconds`; what was logged meanwhile. Failures
// reported inside land in the capture too, so they are shown again when the test fails.
template <class F>
std::string run_logged(F&& body, int seconds) {
    mw_core::log::init_from_env();
    mw_core::log::set_filter("info");
    testing::internal::CaptureStdout();
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, std::forward<F>(body), [&](std::exception_ptr e) {
        finished = true;
        io.stop();  // the DHT's own timers would keep the context busy
        if (e) std::rethrow_exception(e);
    });
    io.run_for(std::chrono::seconds(seconds));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(finished) << "the test body was still running after " << seconds << " s";
    if (testing::Test::HasFailure()) std::cout << out;
    return out;
}

TEST(NetworkBlobs, StoredBlobsAreAnnouncedAtStart) {
    TempDir dir;
    mw_lfs::store::BlobStore store(dir.path);
    std::string hello = "hello";
    auto announced = store.store_bytes(mw_core::crypto::as_bytes(hello));
    ASSERT_TRUE(announced);
    ASSERT_EQ(announced->blob_id.to_string(), kHello);
    std::vector<uint8_t> other(300000, 7);  // two pieces, but its metadata goes missing
    auto bare = store.store_bytes(other);
    ASSERT_TRUE(bare);
    fs::remove(store.meta_path(bare->blob_id));

    auto cfg = loopback_config(dir.path);
    auto id_a = mw_core::Identity::generate();
    auto id_b = mw_core::Identity::generate();
    bool done = false;
    auto out = run_logged([&]() -> asio::awaitable<void> {
        auto a = co_await marrowfen::network::start_network(cfg, id_a);
        CO_ASSERT(a);
        auto announce = marrowfen::network::announce_at_start(a->sender(), cfg, id_a);
        co_await std::move(announce);
        auto b = co_await start_on(id_b, "127.0.0.1", free_port(), 7002, false);
        CO_ASSERT(b);
        auto b_events = b->take_events();
        CO_ASSERT(b_events);
        auto& rx = *b_events;
        CO_ASSERT(co_await b->connect_peer_str(fmt::format("/ip4/127.0.0.1/tcp/{}", cfg.p2p_port)));

        auto found = co_await lookup(*b, rx, key_of(kHelloKey), false);
        CO_ASSERT(found);
        auto* rec = std::get_if<DhtEvent::BlobRecord>(&found->v);
        CO_ASSERT(rec);
        std::string text(rec->value.begin(), rec->value.end());
        EXPECT_TRUE(text.starts_with(fmt::format(R"({{"peer_id":"{}","blob_id":"{}","size":5,"piece_count":1,)"
                                                 R"("have_pieces":null,"signature":[)",
                                                 id_a.peer_id().to_string(), kHello)))
            << text;
        auto ann = mw_core::protocol::BlobAnnouncement::from_json(text);
        CO_ASSERT(ann);
        EXPECT_TRUE(ann->verify());
        EXPECT_EQ(ann->peer_id, id_a.peer_id());

        // The blob without metadata was passed over.
        auto missing_key = mw_lfs::blob::blob_dht_address(bare->blob_id);
        auto miss = co_await lookup(*b, rx, missing_key, true);
        CO_ASSERT(miss);
        EXPECT_TRUE(std::holds_alternative<DhtEvent::BlobNotFound>(miss->v));
        std::optional<EventReceiver> a_events;
        co_await shut_down(*a, a_events);
        co_await shut_down(*b, b_events);
        done = true;
    }, 90);
    EXPECT_TRUE(done);
    // Both listed blobs are counted, also the one passed over.
    EXPECT_NE(out.find("Announced 2 blobs on the network"), std::string::npos);
    EXPECT_EQ(out.find("Failed to announce blob"), std::string::npos);
}

TEST(NetworkBlobs, EmptyStoreLogsNoCount) {
    TempDir dir;
    auto cfg = loopback_config(dir.path);
    auto id = mw_core::Identity::generate();
    bool started = false;
    auto out = run_logged([&]() -> asio::awaitable<void> {
        auto a = co_await marrowfen::network::start_network(cfg, id);
        CO_ASSERT(a);
        auto announce = marrowfen::network::announce_at_start(a->sender(), cfg, id);
        co_await std::move(announce);
        started = true;
        std::optional<EventReceiver> events;
        co_await shut_down(*a, events);
    }, 20);
    EXPECT_TRUE(started);
    EXPECT_NE(out.find("DHT node started"), std::string::npos);
    EXPECT_EQ(out.find("blobs on the network"), std::string::npos);
}

}  // namespace
