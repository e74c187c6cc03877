// The one client for calls between nodes, and the helpers around it.
#include "forked_report.hpp"
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fetch/peer_client.hpp"
#include "mw_core/peer_call.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using marrowfen::fetch::PeerClient;
using marrowfen::fetch::PeerFailure;

namespace {
const std::string kPeer(64, 'a');
const std::string kOther(64, 'b');
}  // namespace

TEST(PeerHttpBase, FirstEntryWithAnApiPortElseTheFirstUsableOne) {
    auto peer = mw_core::PeerId::from_str(kPeer).value();
    struct Case {
        std::vector<std::string> entries;
        std::optional<std::string> base;
    } cases[] = {
        {{}, std::nullopt},
        {{"/ip4/10.0.0.1/tcp/4001/mf/" + kOther + "/api/9000"}, std::nullopt},
        {{"/ip4/127.0.0.5/tcp/4001/mf/" + kPeer}, "http://127.0.0.5:7878"},
        {{"/ip4/127.0.0.5/tcp/4001/mf/" + kPeer, "/ip4/127.0.0.6/tcp/4001/api/9000/mf/" + kPeer},
         "http://127.0.0.6:9000"},
        {{"/ip4/127.0.0.5/tcp/1/mf/" + kPeer, "/ip4/127.0.0.7/tcp/1/mf/" + kPeer}, "http://127.0.0.5:7878"},
        {{"/ip4/169.254.169.254/tcp/1/api/80/mf/" + kPeer, "/ip4/127.0.0.8/tcp/1/mf/" + kPeer}, "http://127.0.0.8:7878"},
        {{"/ip4/169.254.169.254/tcp/1/api/80/mf/" + kPeer}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(marrowfen::fetch::peer_http_base(c.entries, peer), c.base) << (c.entries.empty() ? "" : c.entries[0]);
    }
}

TEST(SignedGet, CarriesTheThreeSignedHeadersForThePath) {
    auto id = mw_core::Identity::generate();
    PeerClient client;
    auto req = marrowfen::fetch::signed_get(client, "http://127.0.0.1:7001/api/blobs/ab/meta", "/api/blobs/ab/meta", id);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->host, "127.0.0.1");
    EXPECT_EQ(req->port, 7001);
    EXPECT_EQ(req->target, "/api/blobs/ab/meta");
    ASSERT_EQ(req->headers.size(), 3u);
    EXPECT_EQ(req->headers[0].name, "X-MF-Peer");
    EXPECT_EQ(req->headers[1].name, "X-MF-Timestamp");
    EXPECT_EQ(req->headers[2].name, "X-MF-Signature");
    EXPECT_EQ(req->headers[0].value, id.peer_id().to_string());
    std::vector<mw_core::identity::HeaderPair> pairs;
    for (const auto& h : req->headers) pairs.emplace_back(h.name, h.value);
    const auto now = mw_core::identity::unix_now_secs();
    EXPECT_EQ(mw_core::identity::check_peer_call(pairs, "GET", "/api/blobs/ab/meta", {}, now), id.peer_id());
    EXPECT_FALSE(mw_core::identity::check_peer_call(pairs, "GET", "/api/blobs/ab/pieces/0", {}, now));

    auto v6 = marrowfen::fetch::signed_get(client, "http://[::1]:7002/x?y=1", "/x", id);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 7002);
    EXPECT_EQ(v6->target, "/x?y=1");
    for (auto bad : {"https://127.0.0.1:1/x", "http://127.0.0.1/x", "http://127.0.0.1:0/x", "http://:80/x",
                     "http://127.0.0.1:99999/x", "http://[::1/x"})
        EXPECT_FALSE(marrowfen::fetch::signed_get(client, bad, "/x", id)) << bad;
}

// An API base without a path is the root, so callers may append their route to it.
TEST(SplitHttpUrl, BaseWithoutPathIsTheRoot) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
        const char* target;
    };
    for (const auto& c : {Case{"http://127.0.0.1:7878", "127.0.0.1", 7878, "/"},
                          Case{"http://[::1]:9", "::1", 9, "/"},
                          Case{"http://node.example:80/api/x", "node.example", 80, "/api/x"}}) {
        auto u = marrowfen::fetch::split_http_url(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
    }
    for (auto bad : {"", "http://", "ftp://h:1", "http://h:", "http://h:1x"})
        EXPECT_FALSE(marrowfen::fetch::split_http_url(bad)) << bad;
}

TEST(PeerClient, SilentPeerEndsAtTheTimeOut) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket held(io);
    acceptor.async_accept(held, [](boost::system::error_code) {});  // accepted, never answered
    const uint16_t port = acceptor.local_endpoint().port();
    std::optional<std::expected<marrowfen::fetch::PeerAnswer, std::string>> got;
    const auto start = std::chrono::steady_clock::now();
    auto call = [&]() -> asio::awaitable<void> {
        const PeerClient client(300ms);
        got = co_await client.get("127.0.0.1", port, "/api/id");
    };
    asio::co_spawn(io, call(), asio::detached);
    io.run_for(10s);
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), "operation timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

namespace {

// Takes one connection, reads its request and writes `answer`.
asio::awaitable<void> answer_once(asio::ip::tcp::acceptor& acceptor, std::string answer) {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    std::string buf(4096, '\0');
    co_await sock.async_read_some(asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_write(sock, asio::buffer(answer), asio::use_awaitable);
}

}  // namespace

TEST(PeerClient, ReadsStatusReasonAndBody) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    std::optional<std::expected<marrowfen::fetch::PeerAnswer, std::string>> got;
    auto call = [&]() -> asio::awaitable<void> {
        const PeerClient client(5s);
        got = co_await client.get("127.0.0.1", port, "/api/id");
    };
    asio::co_spawn(io, answer_once(acceptor, "HTTP/1.1 418 I'm a teapot\r\ncontent-length: 5\r\nconnection: close\r\n\r\nshort"),
                   asio::detached);
    asio::co_spawn(io, call(), asio::detached);
    io.run_for(10s);
    ASSERT_TRUE(got && *got) << (got && !*got ? got->error() : "");
    EXPECT_EQ((*got)->status, 418u);
    EXPECT_EQ((*got)->reason, "I'm a teapot");
    EXPECT_EQ((*got)->body, "short");
    EXPECT_FALSE((*got)->ok());
}

// A 2xx body goes to the sink as it arrives and never into the answer; other statuses keep their
// body; a declared length past the limit is refused before the body is read. Each refusal says
// why by its code as well as its text.
TEST(PeerClient, StreamsA2xxBodyIntoTheSink) {
    const std::string big(200 * 1024, 'x');  // more than one read's worth
    struct Case {
        std::string answer;
        uint64_t limit;
        size_t refuse_after;  // the sink says no once it holds this many bytes
        std::string sunk;
        std::string body;
        std::string error;
        PeerFailure code = PeerFailure::Transport;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 1 << 20, SIZE_MAX, big,
         "", ""},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 16, SIZE_MAX, "abcde",
         "", ""},
        {"HTTP/1.1 429 Too Many Requests\r\ncontent-length: 4\r\n\r\nslow", 16, SIZE_MAX, "", "slow", ""},
        {"HTTP/1.1 200 OK\r\ncontent-length: 17\r\n\r\n0123456789abcdefg", 16, SIZE_MAX, "", "", "too large: 17",
         PeerFailure::TooLarge},
        {"HTTP/1.1 200 OK\r\ncontent-length: 16\r\n\r\n0123456789abcdef", 16, SIZE_MAX, "0123456789abcdef", "", ""},
        {"HTTP/1.1 200 OK\r\n\r\n0123456789abcdefghij", 16, SIZE_MAX, "", "", "body limit exceeded",
         PeerFailure::OverLimit},
        {"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 1 << 20, 1, "", "",
         "answer refused by its reader", PeerFailure::Refused},
        // Cut before the head is whole.
        {"HTTP/1.1 200 OK\r\ncontent-le", 16, SIZE_MAX, "", "", "partial message", PeerFailure::Transport},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        const uint16_t port = acceptor.local_endpoint().port();
        auto serve = [&]() -> asio::awaitable<void> {
            auto sock = co_await acceptor.async_accept(asio::use_awaitable);
            std::string buf(4096, '\0');
            co_await sock.async_read_some(asio::buffer(buf), asio::use_awaitable);
            co_await asio::async_write(sock, asio::buffer(c.answer), asio::use_awaitable);
            sock.shutdown(asio::ip::tcp::socket::shutdown_send);
        };
        std::string sunk;
        std::optional<std::expected<marrowfen::fetch::PeerAnswer, marrowfen::fetch::PeerError>> got;
        auto call = [&]() -> asio::awaitable<void> {
            const PeerClient client(5s);
            marrowfen::fetch::PeerRequest req;
            req.host = "127.0.0.1";
            req.port = port;
            req.target = "/p";
            req.answer_file_limit = c.limit;
            req.answer_sink = [&](std::span<const uint8_t> chunk) {
                if (sunk.size() >= c.refuse_after) return false;
                sunk.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                return true;
            };
            got = co_await client.call(std::move(req));
        };
        asio::co_spawn(io, serve(), asio::detached);
        asio::co_spawn(io, call(), asio::detached);
        io.run_for(10s);
        ASSERT_TRUE(got) << c.answer.substr(0, 40);
        if (!c.error.empty()) {
            ASSERT_FALSE(*got) << c.answer.substr(0, 40);
            EXPECT_EQ(got->error().message, c.error);
            EXPECT_EQ(got->error().code, c.code) << c.error;
            continue;
        }
        ASSERT_TRUE(*got) << got->error().message;
        EXPECT_EQ(sunk, c.sunk);
        EXPECT_EQ((*got)->body, c.body);
    }
}

// No peer at the address, and an answer file that may not be created: each failure says why by
// its code, with the system's own text.
TEST(PeerClient, AClosedPortAndAnAnswerFileThatExistsSayWhy) {
    const auto tmp = std::filesystem::temp_directory_path() /
                     ("mf_peer_file_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
    std::filesystem::create_directories(tmp);
    const auto taken = tmp / "answer";
    std::ofstream(taken) << "earlier";
    asio::io_context io;
    uint16_t closed = 0;
    {
        asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed = gone.local_endpoint().port();
    }
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    std::optional<std::expected<marrowfen::fetch::PeerAnswer, marrowfen::fetch::PeerError>> refused, to_file;
    auto call = [&]() -> asio::awaitable<void> {
        const PeerClient client(5s);
        marrowfen::fetch::PeerRequest req;
        req.host = "127.0.0.1";
        req.port = closed;
        req.target = "/api/id";
        refused = co_await client.call(req);
        req.port = port;
        req.answer_file = taken;
        to_file = co_await client.call(std::move(req));
    };
    asio::co_spawn(io, answer_once(acceptor, "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nnew"), asio::detached);
    asio::co_spawn(io, call(), asio::detached);
    io.run_for(10s);
    ASSERT_TRUE(refused && to_file);
    EXPECT_EQ(*refused, std::unexpected(marrowfen::fetch::PeerError{PeerFailure::Transport, "Connection refused"}));
    EXPECT_EQ(*to_file, std::unexpected(marrowfen::fetch::PeerError{PeerFailure::File, "File exists"}));
    std::ifstream in(taken);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "earlier");
    std::filesystem::remove_all(tmp);
}

// An idle-bound call lives as long as the peer keeps sending, however long that takes in all; a
// peer that stops for longer than the time-out ends it. A whole-bound call ends at the time-out.
TEST(PeerClient, IdleBoundOutlivesASteadyPeerButNotASilentOne) {
    const std::string body(16 * 1024, 'q');
    struct Case {
        const char* name;
        bool idle_bound;
        bool to_file;
        std::chrono::milliseconds head_delay;
        size_t pieces_before_silence;  // of the 16 pieces
        bool ok;
    } cases[] = {
        {"steady, to memory", true, false, 0ms, 16, true},
        {"steady, to a file", true, true, 0ms, 16, true},
        {"steady, whole bound", false, true, 0ms, 16, false},
        {"silent after a quarter", true, true, 0ms, 4, false},
        {"silent before the head", true, false, 1500ms, 16, false},
    };
    const auto tmp = std::filesystem::temp_directory_path() /
                     ("mf_idle_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
    std::filesystem::create_directories(tmp);
    int n = 0;
    for (const auto& c : cases) {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        const uint16_t port = acceptor.local_endpoint().port();
        asio::ip::tcp::socket held(io);
        auto serve = [&]() -> asio::awaitable<void> {
            held = co_await acceptor.async_accept(asio::use_awaitable);
            std::string buf(4096, '\0');
            co_await held.async_read_some(asio::buffer(buf), asio::use_awaitable);
            asio::steady_timer t(io);
            t.expires_after(c.head_delay);
            co_await t.async_wait(asio::use_awaitable);
            const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
            co_await asio::async_write(held, asio::buffer(head), asio::use_awaitable);
            // 16 pieces 100 ms apart: about 1.6 s in all, each gap well inside the 400 ms bound.
            const size_t piece = body.size() / 16;
            for (size_t i = 0; i < c.pieces_before_silence; ++i) {
                t.expires_after(100ms);
                co_await t.async_wait(asio::use_awaitable);
                co_await asio::async_write(held, asio::buffer(body.data() + i * piece, piece), asio::use_awaitable);
            }
        };
        std::optional<std::expected<marrowfen::fetch::PeerAnswer, marrowfen::fetch::PeerError>> got;
        const auto file = tmp / ("answer" + std::to_string(n++));
        auto start = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration took{};
        auto call = [&]() -> asio::awaitable<void> {
            const PeerClient client(400ms);
            marrowfen::fetch::PeerRequest req;
            req.host = "127.0.0.1";
            req.port = port;
            req.target = "/bundle";
            req.idle_bound = c.idle_bound;
            if (c.to_file) req.answer_file = file;
            got = co_await client.call(std::move(req));
            took = std::chrono::steady_clock::now() - start;
            io.stop();
        };
        asio::co_spawn(io, serve(), asio::detached);
        asio::co_spawn(io, call(), asio::detached);
        io.run_for(10s);
        ASSERT_TRUE(got) << c.name;
        if (!c.ok) {
            ASSERT_FALSE(*got) << c.name;
            EXPECT_EQ(got->error(), (marrowfen::fetch::PeerError{PeerFailure::TimedOut, "operation timed out"})) << c.name;
            EXPECT_LT(took, 3s) << c.name;
            continue;
        }
        ASSERT_TRUE(*got) << c.name << ": " << got->error().message;
        EXPECT_GT(took, 1200ms) << c.name;  // it did outlast the bound several times over
        EXPECT_EQ((*got)->status, 200u);
        if (c.to_file) {
            std::ifstream in(file, std::ios::binary);
            std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(saved, body) << c.name;
        } else {
            EXPECT_EQ((*got)->body, body) << c.name;
        }
    }
    std::filesystem::remove_all(tmp);
}

namespace {

// A peer that answers each request head on a connection with the request's target as the body,
// keeping the connection open unless `close_after_first`; it counts connections.
struct KeepAlivePeer {
    asio::ip::tcp::acceptor acceptor;
    bool close_after_first = false;
    int accepted = 0, open = 0, most_open = 0;

    explicit KeepAlivePeer(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
    uint16_t port() const { return acceptor.local_endpoint().port(); }

    asio::awaitable<void> serve_one(asio::ip::tcp::socket sock) {
        ++open;
        most_open = std::max(most_open, open);
        std::string pending;
        for (;;) {
            auto end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                std::string buf(4096, '\0');
                auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                pending.append(buf, 0, n);
                continue;
            }
            auto target = pending.substr(4, pending.find(' ', 4) - 4);  // after "GET "
            pending.erase(0, end + 4);
            auto answer = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(target.size()) + "\r\n\r\n" + target;
            auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            if (wec || close_after_first) break;
        }
        --open;
    }

    asio::awaitable<void> run() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++accepted;
            asio::co_spawn(acceptor.get_executor(), serve_one(std::move(sock)), asio::detached);
        }
    }
};

}  // namespace

// Many requests at once through a pooled client share a few connections, each answer read whole.
TEST(PeerClient, PooledRequestsShareABoundedSetOfConnections) {
    asio::io_context io;
    KeepAlivePeer peer(io);
    const auto client = PeerClient(5s).pooled(3);
    std::vector<std::string> bodies(12);
    int done = 0;
    for (size_t i = 0; i < bodies.size(); ++i)
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto r = co_await client.get("127.0.0.1", peer.port(), "/piece/" + std::to_string(i));
                if (r) bodies[i] = r->body;
                if (++done == static_cast<int>(bodies.size())) peer.acceptor.close();
            },
            asio::detached);
    asio::co_spawn(io, peer.run(), asio::detached);
    io.run_for(10s);
    for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], "/piece/" + std::to_string(i));
    EXPECT_GE(peer.accepted, 1);
    EXPECT_LE(peer.accepted, 3);
    EXPECT_LE(peer.most_open, 3);
}

// A kept connection the peer closed meanwhile is replaced: the next request still gets its answer.
TEST(PeerClient, PooledClientReconnectsWhenAKeptConnectionWasClosed) {
    asio::io_context io;
    KeepAlivePeer peer(io);
    peer.close_after_first = true;
    const auto client = PeerClient(5s).pooled(1);
    std::vector<std::string> bodies;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                auto r = co_await client.get("127.0.0.1", peer.port(), "/n" + std::to_string(i));
                bodies.push_back(r ? r->body : "error: " + r.error());
                asio::steady_timer pause(io, 50ms);  // the peer's close arrives meanwhile
                co_await pause.async_wait(asio::use_awaitable);
            }
            peer.acceptor.close();
        },
        asio::detached);
    asio::co_spawn(io, peer.run(), asio::detached);
    io.run_for(10s);
    EXPECT_EQ(bodies, (std::vector<std::string>{"/n0", "/n1", "/n2"}));
    EXPECT_EQ(peer.accepted, 3);
}

namespace checked_dial {

// The metadata address in the forms the system resolver reads, each worked out by hand:
// 0251 and 0376 are octal 169 and 254, 43518 is 169 * 256 + 254, 2852039166 is 0xa9fea9fe.
const char* const kMetadataSpellings[] = {
    "169.254.169.254", "0251.0376.0251.0376", "0xa9.0xfe.0xa9.0xfe", "169.254.43518", "0xa9fea9fe",
    "0xA9FEA9FE",      "2852039166",          "::ffff:169.254.169.254", "::ffff:a9fe:a9fe",
    "metadata.mfdial.test",  // a name that resolves to it
};

// Answers every request on `acceptor` with 200 and counts the connections.
asio::awaitable<void> serve_ok(asio::ip::tcp::acceptor& acceptor, int& accepted) {
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++accepted;
        std::string buf(4096, '\0');
        co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        static const std::string ok = "HTTP/1.1 200 OK\r\ncontent-length: 4\r\nconnection: close\r\n\r\nleak";
        co_await asio::async_write(sock, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
    }
}

std::string outcome(const std::expected<marrowfen::fetch::PeerAnswer, std::string>& r) {
    return r ? "status " + std::to_string(r->status) : "error " + r.error();
}

// In the child: network and mount namespaces of its own, loopback up with 169.254.169.254 on it
// and a hosts file naming it, so that nothing can leave the machine. Calls each host through the
// client and the stream, then reports "host<TAB>get<TAB>stream" lines and the count of
// connections the metadata listener took. Exit code 2: no namespaces here.
[[noreturn]] void child(int out) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(2);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(3);
    if (std::system("ip link set lo up && ip addr add 169.254.169.254/32 dev lo") != 0) ::_exit(4);
    char hosts[] = "/tmp/mf-dial-hosts-XXXXXX";
    const int fd = ::mkstemp(hosts);
    const std::string names =
        "127.0.0.1 localhost\n169.254.169.254 metadata.mfdial.test\n169.254.169.254 both.mfdial.test\n"
        "127.0.0.1 both.mfdial.test\n";
    if (fd < 0 || ::write(fd, names.data(), names.size()) != static_cast<ssize_t>(names.size())) ::_exit(5);
    ::close(fd);
    if (::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(6);
    ::unlink(hosts);  // the mount keeps it

    asio::io_context io;
    asio::ip::tcp::acceptor metadata(io, {asio::ip::make_address("169.254.169.254"), 0});
    const uint16_t port = metadata.local_endpoint().port();
    // The same port on loopback: a name that resolves to both may reach only this one.
    asio::ip::tcp::acceptor loopback(io, {asio::ip::make_address("127.0.0.1"), port});
    int metadata_accepted = 0, loopback_accepted = 0;
    asio::co_spawn(io, serve_ok(metadata, metadata_accepted), asio::detached);
    asio::co_spawn(io, serve_ok(loopback, loopback_accepted), asio::detached);
    std::string report;
    auto calls = [&]() -> asio::awaitable<void> {
        std::vector<std::string> hosts(std::begin(kMetadataSpellings), std::end(kMetadataSpellings));
        hosts.push_back("127.0.0.1");
        hosts.push_back("both.mfdial.test");
        const PeerClient client(5s);
        for (const auto& h : hosts) {
            auto got = co_await client.get(h, port, "/");
            marrowfen::fetch::PeerRequest req;
            req.host = h;
            req.port = port;
            req.target = "/";
            auto opening = marrowfen::fetch::open_peer_stream(std::move(req), std::chrono::steady_clock::now() + 5s);
            auto stream = co_await std::move(opening);
            report += h + "\t" + outcome(got) + "\t" +
                      (stream ? "status " + std::to_string(stream->status()) : "error " + stream.error()) + "\n";
        }
        metadata.close();
        loopback.close();
    };
    asio::co_spawn(io, calls(), asio::detached);
    io.run_for(60s);
    report += "metadata accepted " + std::to_string(metadata_accepted) + "\n";
    if (::write(out, report.data(), report.size()) != static_cast<ssize_t>(report.size())) ::_exit(7);
    ::_exit(0);
}

}  // namespace checked_dial

// Whatever the spelling, a call never reaches the metadata address: the text is checked, and so is
// every address it resolves to, and the connection goes only to what passed. The test runs inside
// namespaces of its own, where the address is a listener on loopback.
TEST(CheckedDial, TheMetadataAddressIsRefusedInEverySpelling) {
    auto forked = mw_test::run_forked(checked_dial::child);
    ASSERT_TRUE(forked);
    const std::string report = forked->report;
    if (forked->exit_code == 2) GTEST_SKIP() << "no network namespaces here (needs root)";
    ASSERT_EQ(forked->exit_code, 0) << report;

    std::map<std::string, std::pair<std::string, std::string>> got;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        auto t1 = line.find('\t'), t2 = line.rfind('\t');
        if (t1 != std::string::npos && t2 != t1) got[line.substr(0, t1)] = {line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)};
    }
    const std::string refused = "error " + std::string(marrowfen::fetch::kDialRefused);
    for (const char* h : checked_dial::kMetadataSpellings) {
        ASSERT_TRUE(got.contains(h)) << h << "\n" << report;
        EXPECT_EQ(got[h].first, refused) << h;
        EXPECT_EQ(got[h].second, refused) << h;
    }
    EXPECT_EQ(got["127.0.0.1"], (std::pair<std::string, std::string>{"status 200", "status 200"}));
    EXPECT_EQ(got["both.mfdial.test"], (std::pair<std::string, std::string>{"status 200", "status 200"}));
    EXPECT_NE(report.find("metadata accepted 0\n"), std::string::npos) << report;
}
