// Peer gossip: pruning, the merge of exchange answers, the exchange over real loopback HTTP, and
// the mesh check against a stand-in node handle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "../../mw-core/tests/test_ports.hpp"
#include "node/gossip.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "services/network_view.hpp"
#include "services/peer_book.hpp"
#include "services/caches.hpp"
#include "services/state.hpp"
#include "mw_p2p/peer_id.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace marrowfen::api;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// No path here points at anything real, so a test that needs files on disk has to make them and
// load them itself, as the cache advert test does.
mw_core::config::Config base_config() {
    mw_core::config::Config c;
    c.enable_mdns = false;
    c.data_dir = "/nonexistent/data";
    return c;
}

// Each call without an identity gets a fresh random one. A test that compares against this node's
// own id must generate the identity first and pass it in.
AppState make_state(mw_core::config::Config c, mw_core::Identity id = mw_core::Identity::generate()) {
    return AppState(std::move(c), "/nonexistent/config.toml", std::move(id), "/nonexistent/key", nullptr);
}

// Everything the daemon logs while `f` runs.
template <class F>
std::string logged(F&& f) {
    // The test framework allows one stdout capture at a time, so calls of this helper cannot be
    // nested.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Runs `task` to its end (other work on `io`, such as stand-in peers, stays queued).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // Filled by the completion handler. An exception from the task leaves through io.run()
    // instead, so the dereference at the end is reached only with a value.
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        io.stop();
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(v));
    });
    io.run();
    // A stopped context returns from run() at once, so it is restarted here for the next call on
    // the same `io`.
    io.restart();
    return std::move(*out);
}

// The overload for tasks without a result. The flag takes the place of the value: it shows that
// the task came to its end and that io.run() did not merely run out of work. The assertion macro
// needs a function returning void, which this is.
void run(asio::io_context& io, asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        io.stop();
        if (e) std::rethrow_exception(e);
        done = true;
    });
    io.run();
    io.restart();
    ASSERT_TRUE(done);
}

// Signing comes last because the signature has to match the finished fields. Changing a field
// afterwards, as the merge test does with the size, gives a record that no longer verifies.
mw_core::protocol::CacheAnnouncement advert(const mw_core::Identity& id, std::string key) {
    mw_core::protocol::CacheAnnouncement a;
    a.owner = id.peer_id();
    a.key = std::move(key);
    a.blob_id = *mw_core::types::BlobId::from_str(std::string(64, 'b'));
    a.size = 5;
    a.updated_at = 1714564800;
    a.sign(id);
    return a;
}

}  // namespace

// An entry goes when its last seen time is at least the stale period old, unless it has no seen
// time or shares host and API port with a bootstrap peer. The second bootstrap string is
// unreadable on purpose: it must not disturb the matching of the first.
TEST(PeerGossip, PrunesUnconfirmedEntriesAfterTheStalePeriod) {
    auto c = base_config();
    c.bootstrap_peers = {"/ip4/10.0.0.1/tcp/9418/api/7000", "not an entry"};
    auto s = make_state(c);
    const auto now = Clock::now();
    struct Case {
        std::string entry;
        std::optional<Clock::duration> age;  // none: no seen time
        bool kept;
    };
    // The first two rows fix the boundary of the default period: an age of 1799 s is kept and
    // exactly 1800 s is pruned. Four rows in all are marked as not kept, which is the count
    // expected below.
    const Case cases[] = {
        {"/ip4/1.1.1.1/tcp/1/api/2", 1799s, true},
        {"/ip4/1.1.1.2/tcp/1/api/2", 1800s, false},
        {"/ip4/1.1.1.3/tcp/1/api/2", 90000s, false},
        {"/ip4/10.0.0.1/tcp/5555/mf/abc/api/7000", 90000s, true},  // the bootstrap peer's host and API port
        {"/ip4/10.0.0.1/tcp/9418/api/7001", 90000s, false},        // same host, other API port
        {"/dns/10.0.0.1/tcp/9418/api/7000", 90000s, true},         // host and API port are all that count
        {"/ip4/1.1.1.4/tcp/1", std::nullopt, true},
        {"/garbage", 90000s, false},                               // unreadable
        {"/garbage2", std::nullopt, true},
        {"/ip4/1.1.1.5/tcp/1", -5s, true},                         // seen after `now`
    };
    for (const auto& k : cases) {
        s.peers->known_peers.push_back(k.entry);
        if (k.age) s.peers->known_peer_seen[k.entry] = now - *k.age;
        // Every entry is also marked as learnt, so the checks can show that pruning clears the
        // list, the seen times and the marks together.
        s.peers->exchange_peers.insert(k.entry);
    }
    size_t removed = 0;
    auto out = logged([&] { removed = prune_stale_known_peers(s, now); });
    EXPECT_EQ(removed, 4u);
    EXPECT_NE(out.find("Pruned 4 stale peer entries"), std::string::npos) << out;
    std::vector<std::string> want;
    for (const auto& k : cases)
        if (k.kept) want.push_back(k.entry);
    EXPECT_EQ(s.peers->known_peers, want);
    for (const auto& k : cases) {
        EXPECT_EQ(s.peers->exchange_peers.contains(k.entry), k.kept) << k.entry;
        EXPECT_EQ(s.peers->known_peer_seen.contains(k.entry), k.kept && k.age.has_value()) << k.entry;
    }
    // A second pass at the same `now` finds nothing and logs nothing. With the period cut to 1000
    // s, the 1799 s entry is the one that goes, since the others left are bootstrap matches, have
    // no time or were seen after `now`.
    out = logged([&] { removed = prune_stale_known_peers(s, now); });
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(out.find("Pruned"), std::string::npos) << out;
    // A shorter stale period (the test override) prunes sooner.
    EXPECT_EQ(prune_stale_known_peers(s, now, std::chrono::seconds(1000)), 1u);
}

TEST(PeerGossip, ReadsExchangeAnswers) {
    auto id = mw_core::Identity::generate();
    const auto a = advert(id, "deps");
    const std::string pid(64, 'a');
    // The keys stand in the order in which the record is written, peer_id, peers, caches, because
    // the text is compared byte for byte after a round trip.
    const std::string full = R"({"peer_id":")" + pid + R"(","peers":["/ip4/1.2.3.4/tcp/1"],"caches":[)" + a.to_json() + "]}";
    auto r = read_exchange_answer(full);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->peer_id, pid);
    EXPECT_EQ(r->peers, std::vector<std::string>{"/ip4/1.2.3.4/tcp/1"});
    ASSERT_EQ(r->caches.size(), 1u);
    EXPECT_EQ(r->caches[0], a);
    // Written back, the record keeps its key order.
    EXPECT_EQ(mw_core::json::dump(r->to_json_value()), full);

    struct Case {
        std::string body;
        std::optional<std::string> peer_id;  // none: unreadable
        size_t peers = 0;
    };
    // Key order and unknown keys do not matter, and a bare array is read as peers with an empty
    // node id. A repeated key, a missing "peers" or one element of the wrong shape makes the whole
    // answer unreadable. Peer texts are not checked at this stage: "x" counts as one of the two.
    const Case cases[] = {
        {R"({"peers":["/ip4/1.2.3.4/tcp/1","x"],"extra":1,"peer_id":"p"})", "p", 2},
        {R"(["/ip4/1.2.3.4/tcp/1","/ip4/1.2.3.5/tcp/1"])", "", 2},
        {R"({"peer_id":"p","peer_id":"q","peers":[]})", std::nullopt},
        {R"({"peer_id":"p"})", std::nullopt},
        {R"({"peer_id":"p","peers":[1]})", std::nullopt},
        {R"({"peer_id":"p","peers":[],"caches":[{"key":"k"}]})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const auto& k : cases) {
        auto got = read_exchange_answer(k.body);
        // Has to be an assertion that ends the test: the lines after it dereference both
        // optionals, relying on the two agreeing.
        ASSERT_EQ(got.has_value(), k.peer_id.has_value()) << k.body;
        if (!got) continue;
        EXPECT_EQ(got->peer_id, *k.peer_id);
        EXPECT_EQ(got->peers.size(), k.peers);
        EXPECT_TRUE(got->caches.empty());
    }
}

// Follows one state through two answers from the same peer, 300 s apart, so the second half
// depends on everything the first one left behind. A separate state then takes an answer without a
// node id.
TEST(PeerGossip, MergesAnAnswer) {
    auto c = base_config();
    c.advertise_addr = "/ip4/192.168.7.7/tcp/9418/api/7878";
    auto me = mw_core::Identity::generate();
    auto s = make_state(c, me);
    const auto own = our_api_multiaddr(s.config, me.peer_id());
    ASSERT_TRUE(own);
    // The list holds canonical texts, so this node's own address is put into that form before it
    // is stored and compared.
    const std::string own_canon = *canonical_peer_entry(*own);
    s.peers->known_peers.push_back(own_canon);  // as the daemon starts
    auto b = mw_core::Identity::generate(), cache_owner = mw_core::Identity::generate();
    const std::string asked = "/ip4/127.0.0.1/tcp/9000/api/9001";
    const std::string c_entry = "/ip4/127.0.0.1/tcp/9100/mf/" + std::string(64, 'c') + "/api/9101";
    // Altered after signing, so its signature no longer fits and the merge must leave it out while
    // still taking the valid advert beside it.
    auto forged = advert(cache_owner, "forged");
    forged.size = 999;

    PeerExchangeResponse answer;
    answer.peer_id = b.peer_id().to_string();
    // In order: the asked peer's exact text, the same address with a trailing slash, a new peer,
    // an unspecified host and a text that is no entry. The last two must leave no trace in the
    // lists.
    answer.peers = {asked, asked + "/", c_entry, "/ip4/0.0.0.0/tcp/5/api/6", "no entry"};
    answer.caches = {advert(cache_owner, "deps"), forged};
    const auto t0 = Clock::now();
    merge_exchange_answer(s, asked, own, answer, t0);

    const std::string tagged = "/ip4/127.0.0.1/tcp/9000/mf/" + b.peer_id().to_string() + "/api/9001";
    // The asked peer's own text is skipped; the same address written differently is learnt, then
    // confirmed with the node id the peer gave.
    EXPECT_EQ(s.peers->known_peers, (std::vector<std::string>{own_canon, tagged, c_entry}));
    // The asked peer has answered itself and so carries no mark. The one it merely told of stays
    // marked as learnt.
    EXPECT_EQ(s.peers->exchange_peers, (std::set<std::string>{c_entry}));
    EXPECT_EQ(s.peers->known_peer_seen.at(tagged), t0);
    EXPECT_EQ(s.peers->known_peer_seen.at(c_entry), t0);
    // This node's own entry gets a fresh time with the merge as well, which keeps it from going
    // stale.
    EXPECT_EQ(s.peers->known_peer_seen.at(own_canon), t0);
    ASSERT_TRUE(s.network->remote_caches.get_exact("deps"));
    EXPECT_EQ(s.network->remote_caches.get_exact("deps")->owner, cache_owner.peer_id());
    EXPECT_FALSE(s.network->remote_caches.get_exact("forged"));
    // What this node tells a loopback requester leaves out what it only heard.
    EXPECT_EQ(exchange_visible_peers(s.peers->known_peers, s.peers->exchange_peers, "127.0.0.1"),
              (std::vector<std::string>{own_canon, tagged}));

    // A later answer: a learnt entry keeps its first time and stays marked when its text grows;
    // the asked peer is confirmed again; adverts not repeated for 300 s go.
    PeerExchangeResponse again;
    again.peer_id = b.peer_id().to_string();
    // Same host and port as the learnt entry, but with a transport id and without node id or API
    // port. The merge joins both texts into one entry instead of adding a second, so the result
    // has the p2p, mf and api parts together.
    again.peers = {"/ip4/127.0.0.1/tcp/9100/p2p/X"};
    merge_exchange_answer(s, asked, own, again, t0 + 300s);
    const std::string grown = "/ip4/127.0.0.1/tcp/9100/p2p/X/mf/" + std::string(64, 'c') + "/api/9101";
    EXPECT_EQ(s.peers->known_peers, (std::vector<std::string>{own_canon, tagged, grown}));
    EXPECT_EQ(s.peers->exchange_peers, (std::set<std::string>{grown}));
    EXPECT_EQ(s.peers->known_peer_seen.at(grown), t0 + 300s);  // a new text gets a time of its own
    // Times are keyed by the entry's text. When the text grows, the old key has to go too, or it
    // would stay behind with no entry to belong to.
    EXPECT_FALSE(s.peers->known_peer_seen.contains(c_entry));
    EXPECT_EQ(s.peers->known_peer_seen.at(tagged), t0 + 300s);
    // The second answer carried no adverts, so the one stored at t0 is exactly 300 s old here and
    // already counts as expired.
    EXPECT_EQ(s.network->remote_caches.key_count(), 0u);

    // A bare list: entries are learnt, but no node id is put on the asked peer.
    auto plain = make_state(base_config());
    // The node id stays empty, as it does after reading a bare array. Without an id there is
    // nothing to confirm, and the asked peer does not enter the list at all.
    PeerExchangeResponse list;
    list.peers = {"/ip4/5.5.5.5/tcp/1"};
    merge_exchange_answer(plain, asked, std::nullopt, list, t0);
    EXPECT_EQ(plain.peers->known_peers, std::vector<std::string>{"/ip4/5.5.5.5/tcp/1"});
    EXPECT_EQ(plain.peers->exchange_peers, std::set<std::string>{"/ip4/5.5.5.5/tcp/1"});
}

namespace {

// A loopback HTTP peer that answers every request with one fixed status and body.
class FixedPeer {
public:
    // Port 0 lets the system pick a free port. The serving coroutine uses this object's members,
    // so the object has to outlive it: call stop() and let `io` run before the peer is destroyed.
    FixedPeer(asio::io_context& io, unsigned status, std::string body)
        : acc_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), status_(status), body_(std::move(body)) {
        asio::co_spawn(io, serve(), asio::detached);
    }
    // Read from the open acceptor, so it has to be called before stop().
    uint16_t port() const { return acc_.local_endpoint().port(); }
    // The exchange goes to the API port, which is the real listener. The tcp port 1 only fills its
    // place in the address.
    std::string entry() const { return fmt::format("/ip4/127.0.0.1/tcp/1/api/{}", port()); }
    // Closing makes the pending accept finish with an error, which ends serve(). That happens the
    // next time `io` runs, not inside this call.
    void stop() {
        boost::system::error_code ec;
        acc_.close(ec);
    }
    // Counts requests for exactly the exchange path. The space after the path in the comparison
    // rules out longer paths and query strings.
    int requests = 0;

private:
    asio::awaitable<void> serve() {
        for (;;) {
            // Errors come back as values here instead of exceptions, so a closed acceptor ends the
            // loop quietly.
            auto [ec, sock] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::streambuf buf;
            auto [rec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
            // A client that hangs up before its header is complete costs only its own connection,
            // and the peer goes on accepting.
            if (rec) continue;
            // `n` reaches to the end of the blank line. The buffer may hold more than that, so the
            // copy is cut there.
            std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
            if (head.starts_with("GET /api/peers/exchange ")) ++requests;
            // The length and the close header tell the client where the body ends and that the
            // connection serves no second request.
            auto text = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                    status_, body_.size(), body_);
            co_await asio::async_write(sock, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ignore;
            sock.shutdown(tcp::socket::shutdown_both, ignore);
        }
    }

    tcp::acceptor acc_;
    unsigned status_;
    std::string body_;
};

// A port no listener is on: held for this process, so no other test can start one there.
uint16_t closed_port(asio::io_context&) { return mw_test::reserve_port(); }

}  // namespace

// Asks one peer of each kind in a single turn: an unreadable address, a closed port, a status of
// 500, a 200 with a body that is not JSON, and a good one. The good one stands last, so an earlier
// failure must not end the turn.
TEST(PeerGossip, ExchangesOverHttp) {
    asio::io_context io;
    auto b = mw_core::Identity::generate();
    FixedPeer good(io, 200, R"({"peer_id":")" + b.peer_id().to_string() + R"(","peers":["/ip4/127.0.0.1/tcp/7/api/8"]})");
    FixedPeer failing(io, 500, "{}");
    FixedPeer html(io, 200, "<html>");
    const std::string down = fmt::format("/ip4/127.0.0.1/tcp/1/api/{}", closed_port(io));

    auto c = base_config();
    c.bootstrap_peers = {"/tcp/1", down, failing.entry(), html.entry(), good.entry()};
    auto state = std::make_shared<StateCell>(make_state(c));
    // The filter holds for the whole process, so it is set back right after the capture. Otherwise
    // later tests would log at debug level.
    mw_core::log::set_filter("debug");
    bool merged = false;
    auto out = logged([&] { merged = run(io, exchange(state)); });
    mw_core::log::set_filter("info");
    EXPECT_TRUE(merged);
    EXPECT_NE(out.find("Could not parse bootstrap peer address: /tcp/1"), std::string::npos) << out;
    // The text after the last slash of `down` is its API port, the one the request URL has to
    // carry.
    EXPECT_NE(out.find(fmt::format("Peer exchange failed for http://127.0.0.1:{}/api/peers/exchange", down.substr(down.rfind('/') + 1))),
              std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("Peer exchange from http://127.0.0.1:{}/api/peers/exchange returned 500", failing.port())),
              std::string::npos) << out;
    EXPECT_EQ(good.requests, 1);
    // The peer was reached and answered 200, yet its body cannot be read. The second state below
    // shows that such an answer does not count as merged.
    EXPECT_EQ(html.requests, 1);
    // The coroutine refers to its lambda for the captured `state`. The temporary lambda lives
    // until the end of this full expression, and run() finishes the coroutine within it.
    auto known = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        auto g = co_await state->read();
        co_return g->peers->known_peers;
    }());
    const auto tagged = fmt::format("/ip4/127.0.0.1/tcp/1/mf/{}/api/{}", b.peer_id().to_string(), good.port());
    // The told entry comes first because the answer's peers are learnt before the asked peer is
    // confirmed and appended.
    EXPECT_EQ(known, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/7/api/8", tagged}));

    // Every peer failing, or none configured: nothing merged.
    auto c2 = base_config();
    // The three failures again, now without a good peer: asking is not enough, at least one answer
    // has to be merged for the result to be true.
    c2.bootstrap_peers = {down, failing.entry(), html.entry()};
    EXPECT_FALSE(run(io, exchange(std::make_shared<StateCell>(make_state(c2)))));
    EXPECT_FALSE(run(io, exchange(std::make_shared<StateCell>(make_state(base_config())))));
    good.stop();
    failing.stop();
    html.stop();
    // Lets the three serving coroutines see their closed acceptors and return while the peers
    // still exist. With one acceptor left open this run would not end.
    io.run();
}

TEST(PeerGossip, AnswerCarriesSortedSignedAdverts) {
    auto me = mw_core::Identity::generate();
    auto s = make_state(base_config(), me);
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("mw-gossip-{}", ::getpid());
    std::string file = "[";
    // Written from k599 down to k000, so adverts that come out in rising order were sorted and not
    // just copied. The first one written, 599, is the one without a comma before it.
    for (int i = 599; i >= 0; --i)
        file += fmt::format("{}{{\"key\":\"k{:03}\",\"blob_id\":\"{}\",\"size\":{},\"created_at\":\"{}\"}}",
                            i == 599 ? "" : ",", i, std::string(64, 'd'), i,
                            mw_core::time::to_rfc3339({1714564800 + i, 999'999'999}));
    ASSERT_TRUE(mw_core::fs::write_atomic(dir / "caches.json", file + "]"));
    *s.caches = marrowfen::caches::CacheStore::load(dir);
    // All 600 are loaded, so the limit checked next belongs to the adverts and not to the store.
    ASSERT_EQ(s.caches->entries().size(), 600u);
    auto adverts = local_cache_adverts(s);
    ASSERT_EQ(adverts.size(), kMaxExchangeAdverts);
    EXPECT_EQ(adverts.front().key, "k000");
    // Sorting happens before the cut: the first 512 keys in order, k000 to k511, are told and the
    // rest are left out.
    EXPECT_EQ(adverts.back().key, "k511");
    for (size_t i = 0; i < adverts.size(); ++i) {
        EXPECT_EQ(adverts[i].owner, me.peer_id());
        EXPECT_EQ(adverts[i].size, i);
        // The file gives each time a fraction of 999999999 ns, so rounding would be one second too
        // high. The seconds must be cut off instead.
        EXPECT_EQ(adverts[i].updated_at, 1714564800 + static_cast<int64_t>(i));  // whole seconds
        EXPECT_TRUE(adverts[i].verify());
    }
    std::filesystem::remove_all(dir);
}

namespace {

// A node handle whose peer count and dial outcomes the test sets. Its loop is busy: a peer-count
// command would never be answered, and only the count it keeps itself can be read.
class FakeLink final : public DhtLink {
public:
    // Set by the test before the check runs. It is reported only while `alive` is true.
    size_t connected = 0;
    bool alive = true;
    std::vector<std::string> dialed;
    // Has to stay 0 in the mesh test: asking at all would mean that the check depends on a loop
    // that may be too busy to answer.
    int count_asks = 0;

    bool is_alive() const override { return alive; }
    // A dead node counts no peers whatever `connected` says, which is why the case with 9
    // connected expects "0/3" in its line.
    size_t connected_peers() const override { return alive ? connected : 0; }
    // Counts the question before anything else, so an attempt on a dead node shows as well. On a
    // live one the answer waits on a timer of an hour, as a busy loop would keep the caller
    // waiting.
    std::optional<asio::awaitable<size_t>> peer_count() override {
        ++count_asks;
        if (!alive) return std::nullopt;
        return answer(std::nullopt);
    }
    asio::awaitable<std::expected<void, std::string>> connect_peer_str(std::string addr) override {
        // Recorded before the outcome is decided, so the list holds failed attempts too, in the
        // order they were made.
        dialed.push_back(addr);
        if (addr.find("bad") != std::string::npos)
            co_return std::unexpected(fmt::format("invalid multiaddr '{}': unknown protocol", addr));
        co_return std::expected<void, std::string>{};
    }

private:
    // Static, with its parameter kept in the coroutine's own frame, so the pending answer does not
    // depend on the handle.
    static asio::awaitable<size_t> answer(std::optional<size_t> n) {
        if (!n) {
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await never.async_wait(asio::use_awaitable);
        }
        co_return n.value_or(0);
    }
};

}  // namespace

// Below three connected peers every bootstrap peer that is not this node is dialled once, and the
// info line counts only the dials that succeeded.
TEST(PeerGossip, MeshCheckRedialsWhenTooFewPeers) {
    // The mf and api parts mean nothing to a dial, so they are cut from the expected addresses
    // while the p2p part stays. The first entry is on loopback but on another port than the "all
    // self" case, so the host alone does not make an entry this node.
    const std::vector<std::string> three = {"/ip4/127.0.0.1/tcp/4001/p2p/X/mf/Y/api/7878", "/ip4/10.0.0.2/tcp/9418/api/1",
                                            "/dns4/peer.example/tcp/9418"};
    const std::vector<std::string> three_dial = {"/ip4/127.0.0.1/tcp/4001/p2p/X", "/ip4/10.0.0.2/tcp/9418",
                                                 "/dns4/peer.example/tcp/9418"};
    struct Case {
        std::string name;
        std::vector<std::string> bootstrap;
        size_t connected;
        bool alive;
        std::vector<std::string> dialed;
        std::string line;  // empty: no info line
    };
    // The boundary lies between 2 connected, which redials, and 3, which does not. With one bad
    // address of three, all three are tried and the line says "dialed 2". When no dial succeeds
    // there is no info line.
    const Case cases[] = {
        {"no bootstrap peers", {}, 0, true, {}, ""},
        {"all self", {"/ip4/127.0.0.1/tcp/9418", "/dns/LOCALHOST/tcp/9418/api/1"}, 0, true, {}, ""},
        {"two of three connected", three, 2, true, three_dial, "DHT mesh redial: 2/3 connected, dialed 3"},
        {"five connected", three, 5, true, {}, ""},
        // A busy loop that would answer a peer-count command too late is no reason to redial.
        {"three connected, the loop busy", three, 3, true, {}, ""},
        {"node gone", three, 9, false, three_dial, "DHT mesh redial: 0/3 connected, dialed 3"},
        {"one bad address", {"/ip4/1.1.1.1/tcp/1", "/bad/x", "/ip4/1.1.1.2/tcp/1"}, 0, true,
         {"/ip4/1.1.1.1/tcp/1", "/bad/x", "/ip4/1.1.1.2/tcp/1"}, "DHT mesh redial: 0/3 connected, dialed 2"},
        {"every dial fails", {"/bad/1", "/bad/2"}, 0, true, {"/bad/1", "/bad/2"}, ""},
    };
    for (const auto& k : cases) {
        auto c = base_config();
        c.bootstrap_peers = k.bootstrap;
        auto link = std::make_shared<FakeLink>();
        link->connected = k.connected;
        link->alive = k.alive;
        // A context of its own for each case, so nothing left pending by one can hold up or end
        // the next.
        asio::io_context io;
        const auto start = Clock::now();
        auto out = logged([&] { run(io, ensure_dht_mesh(c, link)); });
        EXPECT_EQ(link->count_asks, 0) << k.name << ": the count is the loop's own, no command waits for it";
        EXPECT_EQ(link->dialed, k.dialed) << k.name;
        if (k.line.empty()) EXPECT_EQ(out.find("DHT mesh redial"), std::string::npos) << k.name << out;
        else EXPECT_NE(out.find(k.line), std::string::npos) << k.name << out;
        // Bounds the whole check: waiting for a count that does not come would show here as lost
        // time.
        EXPECT_LT(Clock::now() - start, 5s) << k.name;
        if (k.name == "one bad address") {
            EXPECT_NE(out.find("DHT redial to /bad/x failed: invalid multiaddr '/bad/x': unknown protocol"), std::string::npos) << out;
        }
    }

    // Without a node handle every redial fails, each with a warning.
    auto c = base_config();
    // A null handle must not end the daemon's check early or crash it. The failed dial is reported
    // like any other, and with no success the summary line is left out.
    c.bootstrap_peers = {"/ip4/1.1.1.1/tcp/1"};
    asio::io_context io;
    auto out = logged([&] { run(io, ensure_dht_mesh(c, nullptr)); });
    EXPECT_NE(out.find("DHT redial to /ip4/1.1.1.1/tcp/1 failed: failed to send connect command: channel closed"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("DHT mesh redial"), std::string::npos) << out;
}

// Ids worked out in Python: the keys 01..20 and 21..40 (hex), and base58btc of the identity
// multihash 00 24 08 01 12 20 followed by each key.
TEST(PeerGossip, ChoosesLearntEntriesToConfirmByDialling) {
    // The keys are written out so that the match between a node id and a transport id is checked
    // against values worked out elsewhere, not against the code under test.
    const std::string key_a = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
    const std::string key_b = "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";
    const std::string p2p_a = "12D3KooW9tJMax94Lrqw7Y5Qw36viGQAS2gTEPQ5Wg1vTk7xPfQs";
    const std::string p2p_b = "12D3KooWC3hpAb3PGQMBaS5etbYL2H6aF7QtnRNKPjLvKuZ8JKjV";
    auto s = make_state(base_config());
    struct Row {
        std::string entry;
        bool learnt;
        std::optional<std::string> dialled;
    };
    // An entry is dialled when it is marked as learnt, names a transport id, agrees with its own
    // node id if it has one, and is neither link-local nor this node. Only the first and the fifth
    // row meet all of that.
    const std::vector<Row> rows = {
        {"/ip4/10.1.0.1/tcp/4001/p2p/" + p2p_a + "/mf/" + key_a + "/api/8080", true,
         "/ip4/10.1.0.1/tcp/4001/p2p/" + p2p_a},
        // A node id that is not the transport id's key: a dial would confirm a lie.
        {"/ip4/10.1.0.2/tcp/4001/p2p/" + p2p_b + "/mf/" + key_a + "/api/8080", true, std::nullopt},
        {"/ip4/10.1.0.3/tcp/4001/mf/" + key_b + "/api/8080", true, std::nullopt},  // nothing to dial by id
        {"/ip4/10.1.0.4/tcp/4001/p2p/" + p2p_b + "/mf/" + key_b + "/api/8080", false, std::nullopt},  // confirmed
        {"/ip4/10.1.0.5/tcp/4001/p2p/" + p2p_b + "/api/8080", true, "/ip4/10.1.0.5/tcp/4001/p2p/" + p2p_b},
        {"/ip4/169.254.169.254/tcp/4001/p2p/" + p2p_b + "/api/80", true, std::nullopt},
        // This node itself, passed on by another.
        {"/ip4/10.1.0.6/tcp/4001/p2p/" + mw_p2p::PeerId::from_identity(s.identity).to_base58() + "/api/8080", true,
         std::nullopt},
    };
    // Built in table order, which is also the order the choice must keep when nothing is left out.
    std::vector<std::string> want;
    for (const auto& r : rows) {
        s.peers->known_peers.push_back(r.entry);
        if (r.learnt) s.peers->exchange_peers.insert(r.entry);
        if (r.dialled) want.push_back(*r.dialled);
    }
    // The limit of 8 is above the two candidates, so both are returned and the seed makes no
    // difference.
    EXPECT_EQ(learnt_peers_to_dial(s, 8, 1), want);
    // Fewer than the candidates: a random few of them, differing from seed to seed.
    std::set<std::string> seen;
    // The seeds are fixed, so the outcome is the same on every run and the check that both
    // candidates turn up does not depend on luck.
    for (uint64_t seed = 0; seed < 32; ++seed) {
        auto one = learnt_peers_to_dial(s, 1, seed);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_TRUE(one[0] == want[0] || one[0] == want[1]) << one[0];
        seen.insert(one[0]);
    }
    EXPECT_EQ(seen.size(), 2u);
}

TEST(PeerGossip, ExchangeAnswerIsBounded) {
    std::vector<std::string> visible;
    for (int i = 0; i < 300; ++i) visible.push_back(fmt::format("/ip4/10.2.{}.{}/tcp/4001/api/8080", i / 250, i % 250 + 1));
    const std::vector<std::string> few(visible.begin(), visible.begin() + 5);
    // A list within the limit comes back whole and in order, whatever the seed.
    EXPECT_EQ(choose_exchange_answer(few, kMaxExchangeAnswerPeers, 7), few);
    std::set<std::string> seen;
    for (uint64_t seed = 0; seed < 8; ++seed) {
        auto got = choose_exchange_answer(visible, kMaxExchangeAnswerPeers, seed);
        ASSERT_EQ(got.size(), kMaxExchangeAnswerPeers);
        // Distinct entries of the list, in its order.
        auto pos = [&](const std::string& e) { return std::find(visible.begin(), visible.end(), e) - visible.begin(); };
        // Strictly rising positions prove order and distinctness in one check. An entry that is
        // not in the list would get position 300, which the check on the last one then catches.
        for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(pos(got[i - 1]), pos(got[i]));
        EXPECT_LT(pos(got.back()), 300);
        seen.insert(got.begin(), got.end());
    }
    // Different requests see different entries: over a few, most of the list.
    EXPECT_GT(seen.size(), 250u);
}

// The share is the number of seeds divided by the eight rounds, rounded up, so eight turns are
// enough to reach each seed from any starting cursor.
TEST(PeerGossip, EachTurnAsksAShareOfTheSeedsInTurn) {
    auto seeds = [](size_t n) {
        std::vector<std::string> v;
        for (size_t i = 0; i < n; ++i) v.push_back("/ip4/10.3.0." + std::to_string(i + 1) + "/tcp/4001/api/8080");
        return v;
    };
    struct Case {
        size_t seeds, cursor, per_turn;
    };
    // Up to 8 seeds one is asked per turn. 9 seeds need 2, 20 need 3 and 64 need 8. Several
    // cursors start in the middle, so the turns have to wrap around the end of the list.
    const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {3, 2, 1}, {8, 5, 1}, {9, 0, 2}, {20, 7, 3}, {64, 1, 8}};
    for (const auto& k : cases) {
        const auto all = seeds(k.seeds);
        // Passed on by reference: each call moves it, and the next turn goes on from there.
        size_t cursor = k.cursor;
        std::map<std::string, int> asked;
        for (size_t turn = 0; turn < kSeedRounds; ++turn) {
            auto now = bootstrap_to_ask(all, cursor);
            EXPECT_EQ(now.size(), k.per_turn) << k.seeds << " seeds";
            for (const auto& e : now) ++asked[e];
        }
        // Every seed within kSeedRounds turns, and none far more often than the others.
        EXPECT_EQ(asked.size(), k.seeds) << k.seeds << " seeds";
        // A single seed is asked in all eight turns, which sets the bound. With 20 seeds, 3 per
        // turn make 24 questions, so four of the seeds are asked twice.
        for (const auto& [e, times] : asked) EXPECT_LE(times, 8) << e;
        if (k.seeds > 0) {
            // Neighbouring cursors must start at different seeds. With one seed there is no other
            // to start at, so the second check has substance only from two seeds on.
            size_t c1 = k.cursor, c2 = k.cursor + 1;
            EXPECT_EQ(bootstrap_to_ask(all, c1).front(), all[k.cursor % k.seeds]);
            EXPECT_NE(bootstrap_to_ask(all, c2).front(), k.seeds > 1 ? all[k.cursor % k.seeds] : "") << k.seeds;
        }
    }
}

// Two learnt entries take the two possible ways: `a` is confirmed after its first dial, while `b`
// stays silent through both waits and is dropped. All times are given by hand, so nothing here
// really waits.
TEST(PeerGossip, ALearntEntryIsDialledAtMostTwiceThenKeptOrDropped) {
    // Transport ids of the keys 01..20 and 21..40 (worked out in Python, as above).
    const std::string key_a = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
    const std::string key_b = "2122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40";
    const std::string p2p_a = "12D3KooW9tJMax94Lrqw7Y5Qw36viGQAS2gTEPQ5Wg1vTk7xPfQs";
    const std::string p2p_b = "12D3KooWC3hpAb3PGQMBaS5etbYL2H6aF7QtnRNKPjLvKuZ8JKjV";
    const std::string a = "/ip4/10.4.0.1/tcp/4001/p2p/" + p2p_a + "/mf/" + key_a + "/api/8080";
    const std::string b = "/ip4/10.4.0.2/tcp/4001/p2p/" + p2p_b + "/mf/" + key_b + "/api/8080";
    const std::string dial_a = "/ip4/10.4.0.1/tcp/4001/p2p/" + p2p_a, dial_b = "/ip4/10.4.0.2/tcp/4001/p2p/" + p2p_b;
    auto s = make_state(base_config());
    const auto t0 = Clock::now();
    PeerExchangeResponse told;
    // No node id is given, so the telling peer does not enter the list and the checks see `a` and
    // `b` alone.
    told.peers = {a, b};
    merge_exchange_answer(s, "/ip4/10.4.0.9/tcp/4001/api/8080", std::nullopt, told, t0);
    ASSERT_EQ(s.peers->exchange_peers, (std::set<std::string>{a, b}));

    // The 60 s are how long a dial may take to be confirmed. They count anew from the second dial,
    // so a silent entry is dropped 120 s after the first.
    LearntDials dials(60s);
    auto first = dials.choose(s, 8, 1, t0);
    // The choice depends on a seed, so the order is evened out before comparing.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{dial_a, dial_b}));
    // Dialled: not chosen again while its dial may still be confirmed, however many turns the
    // answer is repeated.
    for (int turn = 1; turn < 5; ++turn) {
        merge_exchange_answer(s, "/ip4/10.4.0.9/tcp/4001/api/8080", std::nullopt, told, t0 + turn * 10s);
        EXPECT_TRUE(dials.choose(s, 8, turn, t0 + turn * 10s).empty()) << turn;
    }
    // a's connection confirmed it (as DHT discovery does); b never answered.
    confirm_known_peer(s, "/ip4/10.4.0.1/tcp/4001/p2p/" + p2p_a, t0 + 5s);
    EXPECT_EQ(dials.settle(s, t0 + 59s), 0u);  // not yet: a dial and its identify take a while
    EXPECT_TRUE(std::ranges::count(s.peers->known_peers, b));
    // The first wait is over: b is kept and dialled a second time, and only that once.
    EXPECT_EQ(dials.settle(s, t0 + 60s), 0u);
    EXPECT_TRUE(std::ranges::count(s.peers->known_peers, b));
    // `a` is no longer marked as learnt after its confirmation, so `b` is the one candidate left.
    EXPECT_EQ(dials.choose(s, 8, 5, t0 + 60s), std::vector<std::string>{dial_b});
    EXPECT_TRUE(dials.choose(s, 8, 6, t0 + 90s).empty());
    // The second dial went out at 60 s, so its wait ends at 120 s and not a second earlier.
    EXPECT_EQ(dials.settle(s, t0 + 119s), 0u);
    size_t dropped = 0;
    auto out = logged([&] { dropped = dials.settle(s, t0 + 120s); });
    EXPECT_EQ(dropped, 1u);
    EXPECT_NE(out.find("Dropped 1 learnt peer entries no dial confirmed"), std::string::npos) << out;
    EXPECT_EQ(s.peers->known_peers, std::vector<std::string>{a});
    // The confirmation took the mark from `a`, and the drop took it from `b` along with its seen
    // time.
    EXPECT_TRUE(s.peers->exchange_peers.empty());
    EXPECT_FALSE(s.peers->known_peer_seen.contains(b));
    // Nothing is remembered about either dial, so `b` starts with a full count of two should it be
    // learnt again.
    EXPECT_EQ(dials.pending(), 0u);
    // The answer that told b again does not bring it back while the drop lasts; afterwards it does,
    // and it is dialled once more.
    merge_exchange_answer(s, "/ip4/10.4.0.9/tcp/4001/api/8080", std::nullopt, told, t0 + 121s);
    EXPECT_EQ(s.peers->known_peers, std::vector<std::string>{a});
    // The drop happened at 120 s and lasts kDroppedFor. At exactly that end it no longer holds, so
    // the same answer brings `b` back.
    const auto later = t0 + 120s + kDroppedFor;
    merge_exchange_answer(s, "/ip4/10.4.0.9/tcp/4001/api/8080", std::nullopt, told, later);
    EXPECT_EQ(s.peers->known_peers, (std::vector<std::string>{a, b}));
    EXPECT_EQ(dials.choose(s, 8, 9, later), std::vector<std::string>{dial_b});
}

TEST(PeerGossip, DroppedPeersAreBounded) {
    auto s = make_state(base_config());
    const auto t0 = Clock::now();
    // Ten more than the limit, so the ten oldest have to make room.
    for (size_t i = 0; i < kMaxDroppedPeers + 10; ++i) {
        const auto e = fmt::format("/ip4/10.5.{}.{}/tcp/4001/api/8080", i / 250, i % 250 + 1);
        // Put into the list first, so each call really removes a known entry and the list is empty
        // at the end.
        s.peers->known_peers.push_back(e);
        // Each drop gets a time of its own, a millisecond after the one before, which makes clear
        // which ones are the oldest.
        drop_known_peer(s, e, t0 + std::chrono::milliseconds(i));
    }
    EXPECT_TRUE(s.peers->known_peers.empty());
    EXPECT_EQ(s.peers->dropped.size(), kMaxDroppedPeers);
    // The first ones gave way; the last is held.
    EXPECT_FALSE(dropped_lately(s, "/ip4/10.5.0.1/tcp/4001/api/8080", t0 + 1s));
    // Asked for without the API port it was dropped with: the lookup goes by host and port, so
    // another spelling of the same address does not get around the drop.
    EXPECT_TRUE(dropped_lately(s, fmt::format("/ip4/10.5.{}.{}/tcp/4001", (kMaxDroppedPeers + 9) / 250,
                                              (kMaxDroppedPeers + 9) % 250 + 1),
                               t0 + 1s));
}

// One answer is held per kind of requester, each with its own time. The age limit comes with the
// question, not with the stored answer.
TEST(PeerGossip, AnAnswerIsKeptForATurnPerKindOfRequester) {
    ExchangeAnswerCache cache;
    const auto t0 = Clock::now();
    EXPECT_FALSE(cache.get(0, t0, 30s));
    cache.put(0, "loopback answer", t0);
    cache.put(2, "public answer", t0 + 1s);
    EXPECT_EQ(cache.get(0, t0 + 29s, 30s), "loopback answer");
    // An answer is fresh for less than 30 s: at 29 s it is still given, at exactly 30 s it is not.
    EXPECT_FALSE(cache.get(0, t0 + 30s, 30s));
    // Nothing was stored for this kind. An answer made for another kind must not stand in for it,
    // since what a requester may be told depends on where it asks from.
    EXPECT_FALSE(cache.get(1, t0 + 2s, 30s));
    EXPECT_EQ(cache.get(2, t0 + 2s, 30s), "public answer");
    EXPECT_EQ(exchange_scope("127.0.0.1"), ExchangeScope::Loopback);
    EXPECT_EQ(exchange_scope("10.77.0.3"), ExchangeScope::Private);
    EXPECT_EQ(exchange_scope("fd00::1"), ExchangeScope::Private);
    EXPECT_EQ(exchange_scope("8.8.8.8"), ExchangeScope::Public);
}
