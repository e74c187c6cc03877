// The DHT event consumer against a real application state and the node's real queues: the test
// plays the node, putting events on the event queue and reading the commands the consumer queues.
#include "node/dht_events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../mw-pay/tests/offer_vectors.hpp"
#include "node/gossip.hpp"
#include "node/tick_wake.hpp"
#include "services/blob_service.hpp"
#include "services/loop_wake.hpp"
#include "services/network_view.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"
#include "services/state_files.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/log.hpp"
#include "mw_core/protocol.hpp"
#include "mw_dht/queues.hpp"
#include "mw_p2p/peer_id.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace marrowfen::api;
using mw_dht::node::DhtCommand;
using mw_dht::node::DhtEvent;
using mw_p2p::Multiaddr;

namespace {

// From tests/vectors/dht_event_vectors.js (Node's own SHA-256 and Ed25519), key A.
constexpr const char* kBlobId = "7b24cf3d897fd680e0258c1c7c23db50a5428581ed1785c08de505c381b4c4b5";
constexpr const char* kBlob10Sig =
    "63d0414e34679b71907b0618b9ee7a93d197ff9502e8847e28a6a9463b972e28286b2dfbd3e68e4c593e510cec815d4a86257381556050b6"
    "3017f7ab7db45705";
constexpr const char* kCollectionSig =
    "197b75be10b6748048041f91ba5c7e82c93da1ae26ea72dddb83ca75a9359743fec58a8440df70be25ea06cbda2f8410303d4394fe78cf13"
    "66c1c88515c93e01";
constexpr const char* kModelSig =
    "98d97596ab5fd35cbd44d4d82b272d6f60359dd0970a53f14ed372b649fb30fe374123732c3bc7a3ebe8f48ba7a983c69c799f750aabe284"
    "f72c0c3fa490670d";
constexpr const char* kCacheSig =
    "47247c137c47f7fba10c9b5ed2563f4ac2e974fbbc7d63bf2749646743cb1ce808acaedd10a6460c936ba2a10bafe0ed6f5aa7882ede02f3"
    "efefe89e0b57fc08";

using Json = nlohmann::ordered_json;

Json sig_array(const char* hex) {
    Json a = Json::array();
    const auto bytes = *mw_core::hex::decode(hex);
    for (auto b : bytes) a.push_back(b);
    return a;
}

DhtEvent record_event(bool blob, const Json& j) {
    auto text = j.dump();
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (blob) return DhtEvent::BlobRecord{std::move(bytes)};
    return DhtEvent::CollectionRecord{std::move(bytes)};
}

Json collection_json(const char* sig) {
    return {{"owner", offer_vectors::kKeyA}, {"manifest_id", "col-1"}, {"name", "weights"},
            {"file_count", 2},               {"total_size", 300},       {"signature", sig_array(sig)}};
}

Multiaddr addr(std::string_view text) { return *Multiaddr::parse(text); }

std::string transport_id(const mw_core::Identity& id) { return mw_p2p::PeerId::from_identity(id).to_base58(); }

size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
    return n;
}

class DhtEvents : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("mw-dht-events-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "home");
        const char* home = std::getenv("HOME");
        if (home) saved_home = home;
        ::setenv("HOME", (dir / "home").c_str(), 1);
        config.data_dir = dir / "data";
        config.enable_mdns = false;
        mw_core::log::set_filter("info");
    }
    void TearDown() override {
        if (saved_home)
            ::setenv("HOME", saved_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        fs::remove_all(dir);
    }

    // The state of node B at start-up.
    void start() {
        auto built = build_app_state(config, dir / "config.toml", offer_vectors::key_b(), dir / "identity.key", nullptr);
        ASSERT_TRUE(built) << built.error().message;
        state = std::make_shared<StateCell>(std::move(*built));
    }

    // Runs the consumer over `events` until the queue closes (on a fresh state unless one was
    // started), keeping the queued commands and the log of the run.
    void run(std::vector<DhtEvent> events) {
        if (!state) start();
        lookups.clear();
        dials.clear();

        asio::io_context io;
        auto q = mw_dht::node::make_queues(io.get_executor());
        bool ended = false;
        asio::co_spawn(io, consume_dht_events(state, std::move(q.node)), [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            ended = true;
        });
        auto tx = std::make_unique<mw_dht::node::EventSender>(std::move(q.events));
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (auto& e : events) {
                    bool sent = co_await tx->send(std::move(e));
                    EXPECT_TRUE(sent);
                }
                tx.reset();  // the node has ended
            },
            asio::detached);
        ::testing::internal::CaptureStdout();
        io.run();
        inspect([](AppState& s) { s.files->saver.flush(); });  // the files the events changed
        log = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ended) << "the consumer stops once the node's queue is closed and drained";
        while (auto c = q.commands.try_receive()) {
            if (auto* dial = std::get_if<DhtCommand::Connect>(&c->v)) {
                dials.push_back(dial->addr.to_string());
                continue;
            }
            auto* lookup = std::get_if<DhtCommand::LookupCompute>(&c->v);
            ASSERT_TRUE(lookup) << "only offer look-ups and dials are queued";
            lookups.push_back(mw_core::hex::encode(lookup->key));
        }
    }

    // The state between runs (nothing else holds its lock then).
    template <class F>
    void inspect(F f) {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto g = co_await state->write();
                f(*g);
            },
            asio::detached);
        io.run();
    }

    fs::path dir;
    std::optional<std::string> saved_home;
    mw_core::config::Config config;
    SharedState state;
    std::string log;
    std::vector<std::string> lookups;
    std::vector<std::string> dials;
};

// Every look-up at once: for the tests of the queues, not of the pace.
const OfferLookupPace kUnpaced{1u << 20, std::chrono::steady_clock::duration::zero()};


TEST_F(DhtEvents, DiscoveredPeerBecomesOneKnownEntryAndOneOfferLookup) {
    const std::string x = transport_id(offer_vectors::key_a());
    const std::string n = offer_vectors::kKeyA;
    const std::string entry = "/ip4/1.2.3.4/tcp/9418/p2p/" + x + "/mf/" + n + "/api/7878";
    auto discovery = [&] { return DhtEvent::PeerDiscovered{x, {addr("/ip4/1.2.3.4/tcp/9418")}, n, 7878}; };
    run({discovery(), discovery()});

    inspect([&](const AppState& s) {
        EXPECT_EQ(s.peers->known_peers, std::vector<std::string>{entry});
        EXPECT_TRUE(s.peers->known_peer_seen.contains(entry));
    });
    EXPECT_EQ(count_of(log, "DHT discovered peer: " + x + " (mf=Some(\"" + n + "\")) at /ip4/1.2.3.4/tcp/9418"), 1u)
        << log;
    // Two discoveries within 900 s: one look-up, under the worker's offer key.
    EXPECT_EQ(lookups, std::vector<std::string>{offer_vectors::kAddressA});
    EXPECT_EQ(count_of(log, "querying DHT compute offer for " + n), 1u);
}

TEST_F(DhtEvents, AddressesWithoutAHostOrTcpPortAddNothing) {
    const auto x = transport_id(offer_vectors::key_a());
    const auto y = transport_id(offer_vectors::seed_key(64));
    run({DhtEvent::PeerDiscovered{x,
                                  {addr("/ip4/5.6.7.8/tcp/1/p2p/" + y), addr("/ip4/9.9.9.9/udp/53"), addr("/p2p/" + x),
                                   addr("/ip4/0.0.0.0/tcp/4"), addr("/dns4/node.example/tcp/2")},
                                  std::nullopt,
                                  std::nullopt}});
    inspect([&](const AppState& s) {
        // The address that names its transport id keeps it alone; no look-up without a node id.
        EXPECT_EQ(s.peers->known_peers,
                  (std::vector<std::string>{"/ip4/5.6.7.8/tcp/1/p2p/" + y, "/dns4/node.example/tcp/2/p2p/" + x}));
    });
    EXPECT_TRUE(lookups.empty());
    EXPECT_EQ(count_of(log, "(mf=None) at /ip4/5.6.7.8/tcp/1/p2p/" + y), 1u) << log;
}

TEST_F(DhtEvents, DiscoveryMergesWithTheSeededEntryAndLeavesTheExchangeSet) {
    const auto x = transport_id(offer_vectors::key_a());
    const std::string n = offer_vectors::kKeyA;
    // Known from the bootstrap contact and from peer exchange; the discovery adds what they lack.
    const std::string seeded = "/ip4/10.0.0.7/tcp/9418/mf/" + n + "/api/8080";
    const std::string exchanged = "/ip4/10.0.0.8/tcp/9418/p2p/" + x + "/mf/" + n;
    start();
    inspect([&](AppState& s) {
        s.peers->known_peers = {seeded, exchanged};
        s.peers->exchange_peers = {exchanged + "/api/8080"};
    });
    run({DhtEvent::PeerDiscovered{x, {addr("/ip4/10.0.0.7/tcp/9418"), addr("/ip4/10.0.0.8/tcp/9418")}, n, 8080}});
    inspect([&](const AppState& s) {
        EXPECT_EQ(s.peers->known_peers, (std::vector<std::string>{"/ip4/10.0.0.7/tcp/9418/p2p/" + x + "/mf/" + n + "/api/8080",
                                                           exchanged + "/api/8080"}));
        EXPECT_TRUE(s.peers->exchange_peers.empty()) << "a peer the node itself met is no longer known from exchange only";
    });
    EXPECT_EQ(count_of(log, "DHT discovered peer:"), 0u) << "merged entries are not new";
}

TEST_F(DhtEvents, ThisNodeAndUnreadableNodeIdsAreNeverAskedForOffers) {
    const auto x = transport_id(offer_vectors::key_b());
    run({DhtEvent::PeerDiscovered{x, {addr("/ip4/1.2.3.4/tcp/1")}, std::string(offer_vectors::kKeyB), std::nullopt},
         DhtEvent::PeerDiscovered{x, {addr("/ip4/1.2.3.5/tcp/1")}, std::string("not-a-node-id"), std::nullopt}});
    EXPECT_TRUE(lookups.empty());
    inspect([&](const AppState& s) { EXPECT_EQ(s.peers->known_peers.size(), 2u); });
}

TEST(OfferQueryDue, OncePerNodeEvery900Seconds) {
    const auto own = *mw_core::PeerId::from_str(offer_vectors::kKeyB);
    const auto peer = *mw_core::PeerId::from_str(offer_vectors::kKeyA);
    const auto t0 = std::chrono::steady_clock::now();
    OfferQueryTimes times;
    EXPECT_FALSE(offer_query_due(times, own, own, t0));
    EXPECT_TRUE(times.empty());
    EXPECT_TRUE(offer_query_due(times, own, peer, t0));
    EXPECT_FALSE(offer_query_due(times, own, peer, t0 + std::chrono::seconds(899)));
    EXPECT_TRUE(offer_query_due(times, own, peer, t0 + std::chrono::seconds(900)));
    EXPECT_EQ(times.at(peer.to_string()), t0 + std::chrono::seconds(900));

    // A full map is forgotten whole before the next entry goes in.
    for (size_t i = times.size(); i < kMaxOfferQueryTimes; ++i) times["filler" + std::to_string(i)] = t0;
    EXPECT_FALSE(offer_query_due(times, own, peer, t0 + std::chrono::seconds(901)));
    const auto other = offer_vectors::seed_key(64).peer_id();
    EXPECT_TRUE(offer_query_due(times, own, other, t0 + std::chrono::seconds(901)));
    EXPECT_EQ(times.size(), 1u);
}

TEST_F(DhtEvents, ComputeOffersEnterTheWorkerRegistry) {
    struct Case {
        const char* what;
        std::optional<uint8_t> min_pow_bits;  // none: no compute section
        mw_core::protocol::ComputeOfferMessage message;
        bool registered;
    };
    auto tampered = offer_vectors::offer_a17();
    tampered.hourly_rate_sats = 1;
    const Case cases[] = {
        {"foreign offer, default floor", std::nullopt, offer_vectors::offer_a17(), true},
        {"foreign offer at its floor", 17, offer_vectors::offer_a17(), true},
        {"foreign offer below the floor", 18, offer_vectors::offer_a17(), false},
        {"this node's own offer", std::nullopt, offer_vectors::offer_b16(), false},
        {"signature not matching", std::nullopt, tampered, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config.compute.reset();
        if (c.min_pow_bits) {
            config.compute.emplace();
            config.compute->min_pow_bits = *c.min_pow_bits;
        }
        fs::remove_all(config.data_dir);
        start();
        run({DhtEvent::ComputeOfferFound{c.message}});
        const auto worker = c.message.worker_id;
        inspect([&](const AppState& s) {
            ASSERT_EQ(s.network->workers.entries().size(), c.registered ? 1u : 0u);
            if (!c.registered) return;
            const auto* w = s.network->workers.get(worker);
            ASSERT_TRUE(w);
            EXPECT_EQ(w->pow_bits, 17) << "the score is what the nonce reaches";
            EXPECT_EQ(w->reputation, mw_compute::worker::ReputationScore{});
            EXPECT_EQ(w->offer.hourly_rate_sats, 1000u);
        });
        auto on_disk = mw_compute::worker::WorkerRegistry::load(config.data_dir / "workers.json");
        EXPECT_EQ(on_disk.entries().size(), c.registered ? 1u : 0u);
        EXPECT_EQ(count_of(log, "DHT discovered compute offer from " + worker.to_string()), c.registered ? 1u : 0u);
    }
}

TEST_F(DhtEvents, WeakWorkersOfTheSavedRegistryAreDroppedAtStart) {
    // A registry saved while the floor was 16, loaded with a floor of 18.
    mw_compute::worker::WorkerRegistry reg;
    reg.register_with_proof(*mw_compute::offer::ComputeOffer::from_message_with_bits(offer_vectors::offer_a17(), 16), 17);
    ASSERT_TRUE(reg.save(config.data_dir / "workers.json"));
    start();
    inspect([&](const AppState& s) { EXPECT_EQ(s.network->workers.entries().size(), 1u); });
    config.compute.emplace();
    config.compute->min_pow_bits = 18;
    start();
    inspect([&](const AppState& s) { EXPECT_TRUE(s.network->workers.entries().empty()); });
}

TEST_F(DhtEvents, CollectionAnnouncementsNameTheirProviders) {
    run({record_event(false, collection_json(kCollectionSig)), record_event(false, collection_json(kCollectionSig)),
         record_event(false, Json::parse("[1, 2]")), DhtEvent::CollectionRecord{{0xff, 0xfe}}});
    inspect([&](const AppState& s) {
        ASSERT_EQ(s.network->collection_providers.size(), 1u);
        EXPECT_EQ(s.network->collection_providers.at("col-1"),
                  std::vector<mw_core::PeerId>{*mw_core::PeerId::from_str(offer_vectors::kKeyA)});
    });
}

TEST_F(DhtEvents, TheConsumerKeepsUpWithABusyNode) {
    // Far more discoveries than either queue holds, each asking for an offer, while the node
    // takes its commands: every event is applied and every look-up arrives.
    constexpr int kEvents = 700;
    start();
    asio::io_context io;
    auto q = mw_dht::node::make_queues(io.get_executor());
    bool ended = false;
    asio::co_spawn(io, consume_dht_events(state, std::move(q.node), kUnpaced), [&](std::exception_ptr) { ended = true; });
    auto tx = std::make_unique<mw_dht::node::EventSender>(std::move(q.events));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kEvents; ++i) {
                mw_core::PeerId::Bytes b{};
                b[0] = static_cast<uint8_t>(i % 256);
                b[1] = static_cast<uint8_t>(i / 256);
                const mw_core::PeerId node(b);
                auto a = "/ip4/10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/tcp/9418";
                DhtEvent ev = DhtEvent::PeerDiscovered{"peer" + std::to_string(i), {addr(a)}, node.to_string(), std::nullopt};
                bool sent = co_await tx->send(std::move(ev));
                EXPECT_TRUE(sent);
            }
            tx.reset();
        },
        asio::detached);
    size_t received = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto c = co_await q.commands.receive()) {
                if (std::holds_alternative<DhtCommand::LookupCompute>(c->v)) ++received;
                if (received == kEvents) break;
            }
        },
        asio::detached);
    ::testing::internal::CaptureStdout();
    io.run();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, static_cast<size_t>(kEvents));
    inspect([&](const AppState& s) { EXPECT_EQ(s.peers->known_peers.size(), static_cast<size_t>(kEvents)); });
}

TEST_F(DhtEvents, NeitherTheNodeNorTheConsumerWaitsForTheOther) {
    // The node here keeps the real loop's rule: one command or one event a turn, and while an
    // event waits for room it takes no command. A second sender keeps the command queue full.
    constexpr int kEvents = 3000, kFlood = 3000;
    start();
    asio::io_context io;
    auto q = mw_dht::node::make_queues(io.get_executor());
    auto flood = q.node.sender();
    bool ended = false, stop = false;
    asio::co_spawn(io, consume_dht_events(state, std::move(q.node), kUnpaced), [&](std::exception_ptr) { ended = true; });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kFlood && !stop; ++i) {
                auto sent = co_await flood.lookup_blob(mw_dht::node::Key{});
                if (!sent) break;
            }
        },
        asio::detached);
    auto tx = std::make_unique<mw_dht::node::EventSender>(std::move(q.events));
    size_t lookups_seen = 0, blobs_seen = 0;
    int sent_events = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::minstd_rand rng(7);
            auto take = [&](const DhtCommand& c) {
                if (std::holds_alternative<DhtCommand::LookupCompute>(c.v)) ++lookups_seen;
                if (std::holds_alternative<DhtCommand::LookupBlob>(c.v)) ++blobs_seen;
            };
            while (!stop) {
                if (sent_events == kEvents && blobs_seen == static_cast<size_t>(kFlood) &&
                    lookups_seen == static_cast<size_t>(kEvents)) {
                    tx.reset();  // the node ends
                    break;
                }
                const bool ev = sent_events < kEvents;
                const bool cmd = q.commands.ready();
                if (ev && (!cmd || rng() & 1)) {
                    const int i = sent_events++;
                    mw_core::PeerId::Bytes b{};
                    b[0] = static_cast<uint8_t>(i % 256);
                    b[1] = static_cast<uint8_t>(i / 256);
                    auto a = "/ip4/10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/tcp/9418";
                    DhtEvent e = DhtEvent::PeerDiscovered{"peer" + std::to_string(i), {addr(a)},
                                                          mw_core::PeerId(b).to_string(), std::nullopt};
                    (void)co_await tx->send(std::move(e));
                    continue;
                }
                if (cmd) {
                    if (auto c = q.commands.try_receive()) take(*c);
                    continue;
                }
                auto c = co_await q.commands.receive();
                if (c) take(*c);
            }
        },
        asio::detached);
    ::testing::internal::CaptureStdout();
    // Until the node has ended, or nothing moved for 10 s: stuck for good by then. A slow machine
    // that keeps moving is given its time.
    {
        size_t moved = 0, idle_turns = 0;
        while (!ended && idle_turns < 10) {
            io.run_for(std::chrono::seconds(1));
            const size_t now_moved = static_cast<size_t>(sent_events) + lookups_seen + blobs_seen;
            idle_turns = now_moved == moved ? idle_turns + 1 : 0;
            moved = now_moved;
        }
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent_events, kEvents);
    EXPECT_EQ(lookups_seen, static_cast<size_t>(kEvents)) << "every discovery asks for its offer in the end";
    EXPECT_EQ(blobs_seen, static_cast<size_t>(kFlood));
    EXPECT_TRUE(ended);
    if (!ended) {
        // Stuck: unwind before the queues go.
        stop = true;
        q.commands.close();
        tx.reset();
        io.restart();
        io.run_for(std::chrono::seconds(5));
    }
}

TEST_F(DhtEvents, BlobRecordsMakeSeedersAndLeechers) {
    const auto blob = *mw_core::BlobId::from_str(kBlobId);
    const auto a = *mw_core::PeerId::from_str(offer_vectors::kKeyA);
    auto announcement = [&](std::optional<uint32_t> have, uint64_t size = 40960) {
        Json j = {{"peer_id", offer_vectors::kKeyA}, {"blob_id", kBlobId}, {"size", size}, {"piece_count", 10}};
        if (have) j["have_pieces"] = *have;
        j["signature"] = sig_array(kBlob10Sig);
        return record_event(true, j);
    };
    struct Case {
        const char* what;
        std::vector<std::optional<uint32_t>> held;  // one announcement each, in order
        size_t seeders, leechers;
    };
    const Case cases[] = {
        {"3 of 10 pieces", {3}, 0, 1},
        {"no count held", {std::nullopt}, 1, 0},
        {"10 of 10 pieces", {10}, 1, 0},
        {"a leecher that completes", {3, 10}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state.reset();
        std::vector<DhtEvent> events;
        for (auto h : c.held) events.push_back(announcement(h));
        run(std::move(events));
        inspect([&](const AppState& s) {
            EXPECT_EQ(s.network->tracker.seeders_for(blob), std::vector<mw_core::PeerId>(c.seeders, a));
            EXPECT_EQ(s.network->tracker.leechers_for(blob), std::vector<mw_core::PeerId>(c.leechers, a));
        });
    }
    // A size the signature does not cover changes nothing.
    state.reset();
    run({announcement(std::nullopt, 40961), record_event(true, Json::parse(R"({"peer_id":"zz"})"))});
    inspect([&](const AppState& s) {
        EXPECT_EQ(s.network->tracker.seeder_count(blob), 0u);
        EXPECT_EQ(s.network->tracker.leecher_count(blob), 0u);
    });
}

TEST_F(DhtEvents, ARecordThatIsNoVerifiedCollectionIsTriedAsAModel) {
    // The keys of both kinds, signed as the model: the collection reading fails its signature.
    Json j = collection_json(kModelSig);
    j["manifest_id"] = "m-1";
    j["name"] = "llama-7b";
    j["architecture"] = "llama";
    j["parameter_count"] = 7000000000;
    j["quantization"] = "Q4_K_M";
    j["format"] = "gguf";
    run({record_event(false, j), record_event(false, j)});
    const auto a = *mw_core::PeerId::from_str(offer_vectors::kKeyA);
    inspect([&](const AppState& s) {
        ASSERT_TRUE(s.network->models.contains("m-1"));
        const auto& m = s.network->models.at("m-1");
        EXPECT_EQ(m.name, "llama-7b");
        EXPECT_EQ(m.architecture, "llama");
        EXPECT_EQ(m.parameter_count, 7000000000u);
        EXPECT_EQ(m.owner, a);
        EXPECT_EQ(m.seeders, std::vector<mw_core::PeerId>{a});
        EXPECT_FALSE(m.local);
        EXPECT_EQ(s.network->collection_providers.at("m-1"), std::vector<mw_core::PeerId>{a});
        EXPECT_EQ(s.network->collection_providers.size(), 1u) << "no provider under the collection's reading";
    });
    // Logged for each record, also when nothing changed.
    EXPECT_EQ(count_of(log, std::string("Model m-1 learned seeder ") + offer_vectors::kKeyA), 2u) << log;

    // A model record whose signature fails adds nothing.
    state.reset();
    j["parameter_count"] = 7000000001;
    run({record_event(false, j)});
    inspect([&](const AppState& s) {
        EXPECT_TRUE(s.network->models.empty());
        EXPECT_TRUE(s.network->collection_providers.empty());
    });
}

TEST_F(DhtEvents, ARecordThatIsNeitherCollectionNorModelIsTriedAsACacheAdvert) {
    // Collection keys beside the advert's, signed as the advert; no model fields at all.
    Json j = collection_json(kCacheSig);
    j["key"] = "cargo-linux";
    j["blob_id"] = kBlobId;
    j["size"] = 4096;
    j["updated_at"] = 1700000000;
    run({record_event(false, j)});
    inspect([&](const AppState& s) {
        auto seeders = s.network->remote_caches.seeders_for("cargo-linux");
        ASSERT_EQ(seeders.size(), 1u);
        EXPECT_EQ(seeders[0].owner.to_string(), offer_vectors::kKeyA);
        EXPECT_EQ(seeders[0].size, 4096u);
        EXPECT_EQ(seeders[0].updated_at.secs, 1700000000);
        EXPECT_TRUE(s.network->collection_providers.empty());
        EXPECT_TRUE(s.network->models.empty());
    });

    // An advert whose signature fails is refused by the directory.
    state.reset();
    j["size"] = 4097;
    run({record_event(false, j)});
    inspect([&](const AppState& s) { EXPECT_EQ(s.network->remote_caches.key_count(), 0u); });
}

namespace {

// From tests/vectors/model_record_vectors.js (Node's own Ed25519 and SHA-256): owner A' (seed
// 0..31) signed the first, seeder B' (seed 32..63) the second, over the same model fields.
constexpr const char* kOwnerModelSig =
    "b7dd03946e232aec6b671e84d1790c3a24bcdb8b4715c2c9475abc333e08e230abf63295e8fea25adc8567c09b20d4160e002f2159bd7c"
    "2389e402f640ea2701";
constexpr const char* kSeederModelSig =
    "f35d7a6f5f7a7443e9c43def138124a07aaba3aa29ae6535f1e9a8b06713b7b21a52febff1fe760f7bc304e0ba477cb822d26455b238f0"
    "49992c8349bd29c405";
constexpr const char* kModelId = "3f2c1b7e-8a4d-4c5e-9f60-1a2b3c4d5e6f";

mw_core::Identity counting_key(uint8_t start) {
    mw_core::Identity::Seed s;
    for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(start + i);
    return mw_core::Identity::from_seed(s);
}

Json model_json(const mw_core::PeerId& owner, std::optional<mw_core::PeerId> seeder, const char* sig) {
    mw_core::protocol::ModelAnnouncement a{owner,    kModelId, "TinyLlama", "llama", 1100000000, "Q8_0",
                                           "gguf",   seeder,   *mw_core::hex::decode(sig)};
    return a.to_json_value();
}

}  // namespace

TEST_F(DhtEvents, ASeederNamesNeitherTheOwnerNorTheDescriptionOfAModel) {
    const auto owner = counting_key(0).peer_id();
    const auto seeder = counting_key(32).peer_id();
    // Alone, a seeder's announcement makes no record: its owner and fields are its own word.
    run({record_event(false, model_json(owner, seeder, kSeederModelSig))});
    inspect([&](const AppState& s) {
        EXPECT_FALSE(s.network->models.contains(kModelId));
        EXPECT_EQ(s.network->collection_providers.at(kModelId), std::vector<mw_core::PeerId>{seeder});
    });
    // Once the owner announced it, the seeder joins the owner's record.
    run({record_event(false, model_json(owner, std::nullopt, kOwnerModelSig)),
         record_event(false, model_json(owner, seeder, kSeederModelSig))});
    inspect([&](const AppState& s) {
        ASSERT_TRUE(s.network->models.contains(kModelId));
        const auto& m = s.network->models.at(kModelId);
        EXPECT_EQ(m.owner, owner);
        EXPECT_EQ(m.seeders, (std::vector<mw_core::PeerId>{owner, seeder}));
    });
}

TEST_F(DhtEvents, AFinishedBlobLookupWakesTheFetchOnlyForASourceItCanReach) {
    const auto blob = *mw_core::BlobId::from_str(kBlobId);
    const auto a = *mw_core::PeerId::from_str(offer_vectors::kKeyA);
    const std::string a_entry = std::string("/ip4/127.0.0.1/tcp/4001/mf/") + offer_vectors::kKeyA + "/api/7878";
    struct Case {
        const char* what;
        bool a_seeds, a_known, self_leeches, woken;
    };
    const Case cases[] = {
        {"a seeder with an API address", true, true, false, true},
        {"a seeder without an address", true, false, false, false},
        {"this node alone, as a leecher", false, false, true, false},
        {"this node and a reachable seeder", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state.reset();
        start();
        asio::io_context waiter;
        auto wake = std::make_shared<TickWake>(waiter.get_executor());
        inspect([&](AppState& s) {
            s.blobs->wanted_blobs.insert(blob);
            s.wake->fetch = wake;
            if (c.a_seeds) s.network->tracker.add_seeder(blob, a);
            if (c.a_known) s.peers->known_peers.push_back(a_entry);
            if (c.self_leeches) s.network->tracker.add_leecher(blob, s.identity.peer_id());
        });
        run({DhtEvent::BlobLookupDone{mw_lfs::blob::blob_dht_address(blob)}});
        // A wake already given ends the wait at once; without one it lasts to its mark.
        const auto wait = c.woken ? std::chrono::seconds(60) : std::chrono::steady_clock::duration(std::chrono::milliseconds(300));
        const auto begun = std::chrono::steady_clock::now();
        asio::co_spawn(waiter, wake->wait_until(begun + wait), asio::detached);
        waiter.run();
        const auto took = std::chrono::steady_clock::now() - begun;
        if (c.woken)
            EXPECT_LT(took, std::chrono::seconds(30));
        else
            EXPECT_GE(took, std::chrono::milliseconds(300));
        // The wake goes before the context it was made on.
        inspect([](AppState& s) { s.wake->fetch.reset(); });
        wake.reset();
    }
}


TEST(LookupBudget, AFewAtOnceThenOneEachPeriod) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::now();
    LookupBudget b(3, 20s, t0);
    struct Case {
        int at;  // seconds
        bool taken;
    };
    const Case cases[] = {{0, true}, {0, true}, {0, true}, {0, false}, {19, false}, {20, true}, {20, false},
                          {45, true}, {60, true}, {60, false}, {200, true}, {200, true}, {200, true}, {200, false}};
    for (const auto& c : cases) {
        const auto at = t0 + std::chrono::seconds(c.at);
        EXPECT_EQ(b.take(at), c.taken) << "at " << c.at;
    }
    // The next one, 20 s after the last three were taken at 200 s.
    EXPECT_EQ(b.next(t0 + 200s), t0 + 220s);
    EXPECT_FALSE(b.available(t0 + 219s));
    EXPECT_TRUE(b.available(t0 + 220s));
    EXPECT_EQ(b.next(t0 + 300s), t0 + 300s);
}

TEST_F(DhtEvents, OfferLookupsOfANodeDoNotGrowWithTheNetwork) {
    // Fifty nodes discovered at once: the first few are asked for at once, the others wait their
    // turn, one per period (the run ends long before the next).
    std::vector<DhtEvent> events;
    for (int i = 0; i < 50; ++i) {
        mw_core::PeerId::Bytes b{};
        b[0] = static_cast<uint8_t>(i + 1);
        events.push_back(DhtEvent::PeerDiscovered{"peer" + std::to_string(i),
                                                  {addr("/ip4/10.6.0." + std::to_string(i + 1) + "/tcp/4001")},
                                                  mw_core::PeerId(b).to_string(), 8080});
    }
    run(std::move(events));
    EXPECT_EQ(lookups.size(), kOfferLookupBurst);
    EXPECT_EQ(count_of(log, "querying DHT compute offer for "), kOfferLookupBurst);
    inspect([&](const AppState& s) { EXPECT_EQ(s.peers->known_peers.size(), 50u); });
}

TEST_F(DhtEvents, AnAddressThatHoldsAnotherNodeNowLosesTheOldEntry) {
    const auto old_id = transport_id(offer_vectors::key_a());
    const auto new_id = transport_id(offer_vectors::seed_key(64));
    const std::string n = offer_vectors::kKeyA;
    const std::string stale = "/ip4/10.7.0.3/tcp/4001/p2p/" + old_id + "/mf/" + n + "/api/8080";
    const std::string other = "/ip4/10.7.0.4/tcp/4001/p2p/" + old_id + "/mf/" + n + "/api/8080";
    start();
    inspect([&](AppState& s) { s.peers->known_peers = {stale, other}; });
    run({DhtEvent::StaleAddress{addr("/ip4/10.7.0.3/tcp/4001"), old_id, new_id}});
    inspect([&](AppState& s) {
        // Only the entry at that address goes; the same id elsewhere is still a claim to check.
        EXPECT_EQ(s.peers->known_peers, std::vector<std::string>{other});
        // Another daemon telling the old entry again does not bring it back.
        PeerExchangeResponse told;
        told.peers = {stale};
        merge_exchange_answer(s, "/ip4/10.7.0.9/tcp/4001/api/8080", std::nullopt, told);
        EXPECT_EQ(s.peers->known_peers, std::vector<std::string>{other});
    });
    EXPECT_EQ(count_of(log, "Peer entry " + stale + " dropped: " + new_id + " answers at that address now"), 1u) << log;
}

TEST_F(DhtEvents, OnlyADialProvesWhoListensAtAnAddress) {
    const auto old_id = transport_id(offer_vectors::key_a());
    const auto new_key = offer_vectors::seed_key(64);
    const auto new_id = transport_id(new_key);
    const std::string listed = "/ip4/10.8.0.3/tcp/4001/p2p/" + old_id + "/mf/" + std::string(offer_vectors::kKeyA) + "/api/8080";
    const auto claim = DhtEvent::PeerDiscovered{new_id, {addr("/ip4/10.8.0.3/tcp/4001")}, new_key.peer_id().to_string(), 8080};
    start();
    inspect([&](AppState& s) { s.peers->known_peers = {listed}; });

    // The peer's own word (identify) that it listens there: the entry stays, and the listed peer
    // is dialled there to check.
    run({claim});
    inspect([&](const AppState& s) { EXPECT_EQ(s.peers->known_peers, std::vector<std::string>{listed}); });
    EXPECT_EQ(dials, std::vector<std::string>{"/ip4/10.8.0.3/tcp/4001/p2p/" + old_id});

    // A connection this node dialled there and that authenticated the new peer: the entry is
    // replaced, and the old one stays out.
    auto reached = DhtEvent::PeerDiscovered{new_id, {addr("/ip4/10.8.0.3/tcp/4001")}, std::nullopt, std::nullopt, true};
    run({reached, claim});
    const std::string fresh = "/ip4/10.8.0.3/tcp/4001/p2p/" + new_id + "/mf/" + new_key.peer_id().to_string() + "/api/8080";
    inspect([&](const AppState& s) {
        EXPECT_EQ(s.peers->known_peers, std::vector<std::string>{fresh});
        EXPECT_TRUE(dropped_lately(s, listed));
    });
    EXPECT_TRUE(dials.empty());
    EXPECT_NE(log.find("Peer entry " + listed + " replaced: " + new_id + " answers at that address now"), std::string::npos)
        << log;
}

}  // namespace
