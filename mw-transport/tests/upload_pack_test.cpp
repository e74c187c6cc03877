#include "mw_transport/upload_pack.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "transport_git_fixture.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using mw_test::quote;
using mw_test::sh;

namespace {

// A stand-in for the git protocol server: accepts connections, reads the request pkt-line and
// hands the connection to serve_upload_pack.
struct Server {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::filesystem::path repo;
    std::chrono::milliseconds idle = mw_transport::git_bridge::upload_pack_idle_timeout;
    int send_buffer = 0;  // when set, the served socket's send buffer size
    std::vector<std::expected<void, mw_core::ContextError>> results;
    std::thread thread;
    int sessions = 0;

    asio::awaitable<void> session(tcp::socket s) {
        if (send_buffer) s.set_option(asio::socket_base::send_buffer_size(send_buffer));
        char len[4];
        co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
        std::string body(std::stoul(std::string(len, 4), nullptr, 16) - 4, '\0');
        co_await asio::async_read(s, asio::buffer(body), asio::use_awaitable);
        results.push_back(co_await mw_transport::git_bridge::serve_upload_pack(std::move(s), repo, idle));
    }
    asio::awaitable<void> accept_loop(int count) {
        for (int i = 0; i < count; ++i) {
            tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, session(std::move(s)), asio::detached);
        }
    }
    void start(int count) {
        asio::co_spawn(io, accept_loop(count), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }
    ~Server() {
        if (thread.joinable()) thread.join();
    }
};

// A bare repository with one commit, served for one connection.
struct Served {
    mw_test::TempDir tmp;
    std::filesystem::path repo = mw_test::make_bare(mw_test::make_repo(tmp.path() / "work"), tmp.path() / "src");
    Server server;
    explicit Served(std::chrono::milliseconds idle = mw_transport::git_bridge::upload_pack_idle_timeout) {
        server.repo = repo;
        server.idle = idle;
        server.start(1);
    }
};

// Passes the client's bytes on at once and the server's in pieces of 8 KiB, one every 20 ms,
// through a small receive buffer, so that the server's answer moves slowly but steadily.
struct SlowRelay {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;

    static void copy(int from, int to, size_t piece, std::chrono::milliseconds pause) {
        std::vector<char> buf(piece);
        for (;;) {
            ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::send(to, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) return;
                done += w;
            }
            std::this_thread::sleep_for(pause);
        }
        ::shutdown(to, SHUT_WR);
    }
    void start(unsigned short target) {
        thread = std::thread([this, target] {
            tcp::socket down = acceptor.accept();
            tcp::socket up(io);
            up.open(tcp::v4());
            up.set_option(asio::socket_base::receive_buffer_size(16384));
            up.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target));
            std::thread requests([&] { copy(down.native_handle(), up.native_handle(), 65536, std::chrono::milliseconds(0)); });
            copy(up.native_handle(), down.native_handle(), 8192, std::chrono::milliseconds(60));
            requests.join();
        });
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }
    ~SlowRelay() {
        if (thread.joinable()) thread.join();
    }
};

// True when this process has no child left, running or unreaped.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

std::string pkt(const std::string& payload) {
    char len[5];
    snprintf(len, sizeof len, "%04zx", payload.size() + 4);
    return len + payload;
}

}  // namespace

TEST(UploadPack, GitClonesThroughTheSession) {
    Served served;
    auto& server = served.server;
    std::string dest = (served.tmp.path() / "dest").string();
    sh("GIT_PROTOCOL= git clone -q git://127.0.0.1:" + std::to_string(server.port()) + "/src " + quote(dest));
    server.thread.join();
    ASSERT_EQ(server.results.size(), 1u);
    EXPECT_TRUE(server.results[0].has_value());
    EXPECT_EQ(sh("cat " + quote(dest + "/README")), "hello\n");
}

TEST(UploadPack, HalfClosedClientStillGetsTheWholeAnswer) {
    Served served;
    auto& server = served.server;
    std::string head = mw_test::trimmed(sh("git -C " + quote(served.repo.string()) + " rev-parse HEAD"));

    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    asio::write(s, asio::buffer(pkt(std::string("git-upload-pack /src\0host=127.0.0.1\0", 37)) + "0000"));
    s.shutdown(tcp::socket::shutdown_send);
    std::string answer;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(answer), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_NE(answer.find(head + " refs/heads/main"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("0000")) << answer;
    server.thread.join();
    ASSERT_EQ(server.results.size(), 1u);
    EXPECT_TRUE(server.results[0].has_value());
}

TEST(UploadPack, ClientGoneMidwayEndsWithSuccess) {
    Served served;
    auto& server = served.server;
    {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        asio::write(s, asio::buffer(pkt(std::string("git-upload-pack /src\0", 21))));
        char one;
        asio::read(s, asio::buffer(&one, 1));
    }  // closed with the advertisement unread
    server.thread.join();
    ASSERT_EQ(server.results.size(), 1u);
    EXPECT_TRUE(server.results[0].has_value());
}

TEST(UploadPack, MissingProgramIsReported) {
    mw_test::TempDir tmp;
    mw_test::ScopedEnv path("PATH", tmp.path().string());
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    auto fut = asio::co_spawn(io, mw_transport::git_bridge::serve_upload_pack(std::move(served), tmp.path()),
                              asio::use_future);
    io.run();
    auto r = fut.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "failed to spawn git-upload-pack");
    char c;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // the connection was closed
}

TEST(UploadPack, ClientSilentAfterTheAdvertisementIsCutAfterTheIdleTime) {
    // The clock runs from git's start: on a loaded machine git took over 300 ms to advertise.
    const auto idle = std::chrono::milliseconds(3000);
    Served served(idle);
    auto& server = served.server;
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    // The last traffic (the end of the advertisement) comes after this instant, so the cut cannot
    // come sooner than the idle time after it.
    auto sent = std::chrono::steady_clock::now();
    asio::write(s, asio::buffer(pkt(std::string("git-upload-pack /src\0host=127.0.0.1\0", 37))));
    std::string got;
    ASSERT_EQ(mw_test::read_until(s.native_handle(), got, std::chrono::seconds(10), mw_test::advertised),
              mw_test::ReadEnd::Done);
    // Then nothing more from this client: the server ends the exchange and closes.
    EXPECT_EQ(mw_test::read_until(s.native_handle(), got, std::chrono::seconds(20)), mw_test::ReadEnd::Closed);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, idle);
    server.thread.join();
    ASSERT_EQ(server.results.size(), 1u);
    EXPECT_TRUE(server.results[0].has_value());
    EXPECT_TRUE(no_children()) << "git-upload-pack was left running or unreaped";
}

TEST(UploadPack, SlowButSteadyCloneOutlastsTheIdleTime) {
    // Long enough that a loaded machine's pauses while git prepares the pack stay below it (1 s
    // was not, at a load of 40 on 8 cores).
    const auto idle = std::chrono::milliseconds(4000);
    mw_test::TempDir tmp;
    auto work = mw_test::make_repo(tmp.path() / "work");
    // 1.6 MB that do not compress: the pack takes about twelve seconds through the relay.
    sh("head -c 1600000 /dev/urandom > " + quote((work / "noise").string()) + " && git -C " + quote(work.string()) +
       " add noise && git -C " + quote(work.string()) + " commit -q -m noise");
    Server server;
    server.repo = mw_test::make_bare(work, tmp.path() / "src");
    server.idle = idle;
    server.send_buffer = 16384;
    server.start(1);
    SlowRelay relay;
    relay.start(server.port());

    std::string dest = (tmp.path() / "dest").string();
    auto started = std::chrono::steady_clock::now();
    sh("GIT_PROTOCOL= git clone -q git://127.0.0.1:" + std::to_string(relay.port()) + "/src " + quote(dest));
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * idle);  // the premise: slower than the idle time
    server.thread.join();
    ASSERT_EQ(server.results.size(), 1u);
    EXPECT_TRUE(server.results[0].has_value());
    EXPECT_EQ(sh("cmp " + quote((work / "noise").string()) + " " + quote(dest + "/noise") + " && echo same"), "same\n");
    EXPECT_EQ(sh("git -C " + quote(dest) + " rev-parse HEAD"), sh("git -C " + quote(work.string()) + " rev-parse HEAD"));
}
