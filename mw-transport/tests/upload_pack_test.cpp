#include "mw_transport/upload_pack.hpp"

#include <gtest/gtest.h>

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

#include "git_fixture.hpp"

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
    std::vector<std::expected<void, mw_core::Error>> results;
    std::thread thread;
    int sessions = 0;

    asio::awaitable<void> session(tcp::socket s) {
        char len[4];
        co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
        std::string body(std::stoul(std::string(len, 4), nullptr, 16) - 4, '\0');
        co_await asio::async_read(s, asio::buffer(body), asio::use_awaitable);
        results.push_back(co_await mw_transport::git_bridge::serve_upload_pack(std::move(s), repo));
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

std::string pkt(const std::string& payload) {
    char len[5];
    snprintf(len, sizeof len, "%04zx", payload.size() + 4);
    return len + payload;
}

}  // namespace

TEST(UploadPack, GitClonesThroughTheSession) {
    mw_test::TempDir tmp;
    auto repo = mw_test::make_bare(mw_test::make_repo(tmp.path() / "work"), tmp.path() / "src");
    Server server;
    server.repo = repo;
    server.start(1);
    std::string dest = (tmp.path() / "dest").string();
    sh("GIT_PROTOCOL= git clone -q git://127.0.0.1:" + std::to_string(server.port()) + "/src " + quote(dest));
    server.thread.join();
    ASSERT_EQ(server.results.size(), 1u);
    EXPECT_TRUE(server.results[0].has_value());
    EXPECT_EQ(sh("cat " + quote(dest + "/README")), "hello\n");
}

TEST(UploadPack, HalfClosedClientStillGetsTheWholeAnswer) {
    mw_test::TempDir tmp;
    auto repo = mw_test::make_bare(mw_test::make_repo(tmp.path() / "work"), tmp.path() / "src");
    std::string head = mw_test::trimmed(sh("git -C " + quote(repo.string()) + " rev-parse HEAD"));
    Server server;
    server.repo = repo;
    server.start(1);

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
    mw_test::TempDir tmp;
    auto repo = mw_test::make_bare(mw_test::make_repo(tmp.path() / "work"), tmp.path() / "src");
    Server server;
    server.repo = repo;
    server.start(1);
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
