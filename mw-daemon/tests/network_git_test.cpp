// The git protocol server's request handling, over real loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../../mw-core/tests/test_ports.hpp"
#include "../../mw-transport/tests/transport_git_fixture.hpp"
#include "services/state.hpp"
#include "node/git_server.hpp"
#include "mw_core/crypto.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <fmt/core.h>
#include <boost/asio/detached.hpp>

namespace {
using namespace std::string_literals;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace marrowfen;

// The paths do not exist, so a test gets only what is in `repos` and a new identity, and mDNS is
// off to keep the test from announcing itself on the local network.
api::SharedState make_state(std::vector<mw_core::config::RepoConfig> repos) {
    mw_core::config::Config c;
    c.repos = std::move(repos);
    c.enable_mdns = false;
    return std::make_shared<api::StateCell>(api::AppState(c, "/nonexistent/config.toml", mw_core::Identity::generate(),
                                                          "/nonexistent/key", nullptr));
}

// The path is made up, so such an entry suits requests that are refused before a repository is
// opened; tests that serve data set a real path.
mw_core::config::RepoConfig repo(std::string name, bool seeding) {
    mw_core::config::RepoConfig r;
    r.name = std::move(name);
    r.path = "/nonexistent/" + r.name;
    r.seeding = seeding;
    return r;
}

struct Outcome {
    std::string error;     // empty: success
    std::string received;  // what the client read before the end
};

// Sends `request` (then keeps the connection open) and gives the server's outcome.
Outcome git_exchange(const api::SharedState& state, std::string request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5), bool half_close = false) {
    // Server and client are two coroutines on one context run by one thread, so they share `out`
    // without a lock. Port 0 lets the system pick a free port, which the client reads back from
    // the acceptor.
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Outcome out;
    tcp::socket client(io);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
        // The server's socket is gone by the time this coroutine ends, and that close is what ends
        // the client's read loop below.
        auto r = co_await network::handle_git_connection(std::move(s), state, timeout);
        out.error = r ? "" : r.error().message;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
        if (!request.empty()) co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
        // Closes just the sending direction: the server reads an end of file after the request,
        // while the client can still receive the answer.
        if (half_close) client.shutdown(tcp::socket::shutdown_send);
        std::string got;
        char buf[256];
        for (;;) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec || n == 0) break;
            got.append(buf, n);
        }
        out.received = got;
    }, asio::detached);
    // Returns once both coroutines have finished, so `out` is complete and the locals they hold by
    // reference are no longer in use.
    io.run();
    return out;
}

// The four hex digits count themselves: "git-receive-pack /nope.git" has 26 bytes, so the prefix
// is 30, written "001e".
std::string pkt(std::string payload) { return fmt::format("{:04x}", payload.size() + 4) + payload; }

TEST(GitServer, RequestRefusals) {
    auto state = make_state({repo("hidden", false), repo("project", true), repo("other", true)});
    const std::string push_text =
        "direct git push over TCP is disabled. Use the marrowfen remote helper (git push marrowfen://<peer_id>/<repo>) "
        "which routes through the authenticated HTTP API.";
    struct Case {
        std::string request;
        std::string error;
    };
    // 4092 bytes plus the 4 of the prefix make 4096 (hex 1000), the largest length accepted; 1001
    // is refused from the prefix alone. At the other end 0004 is a valid length with an empty
    // payload, so it fails later, as a request. "+0ff" is read as 255, that is 4 + 251, so a
    // leading plus sign passes. A push to an unknown repository reports the missing name, not the
    // push refusal, and a repository that is not seeding gets the same error as an absent one.
    std::string big(4092, 'a');
    for (const auto& c : std::vector<Case>{
             {"0000", "invalid pkt-line length: 0"},
             {"0003", "invalid pkt-line length: 3"},
             {"0004", "invalid git request: "},
             {"1001", "invalid pkt-line length: 4097"},
             {"1000" + big, "invalid git request: " + big},
             {pkt("git-receive-pack /project.git\0host=x\0"s), push_text},
             {pkt("git-receive-pack /nope.git"), "repo 'nope' not found"},
             {pkt("git-upload-archive /project.git"), "unsupported git command: git-upload-archive"},
             {pkt("git-upload-pack /Project.git"), "repo 'Project' not found"},
             {pkt("git-upload-pack /hidden.git"), "repo 'hidden' not found"},
             {"+0ff" + std::string(251, 'b'), "invalid git request: " + std::string(251, 'b')},
         }) {
        auto o = git_exchange(state, c.request);
        EXPECT_EQ(o.error, c.error) << c.request.substr(0, 40);
        EXPECT_EQ(o.received, "") << "the server never answers a refused request";
    }
    // The prefix promises 16 bytes, so 12 of payload, but 6 arrive before the client closes its
    // sending side. Without the half close this exchange would end in the timeout instead.
    EXPECT_EQ(git_exchange(state, "0010git-up", std::chrono::seconds(5), true).error, "early eof");
    // The prefix is not hex; the test asks for some error and no answer, and leaves the wording
    // open.
    auto bad = git_exchange(state, "zzzz");
    EXPECT_FALSE(bad.error.empty());
    EXPECT_EQ(bad.received, "");
}

TEST(GitServer, SilentClientTimesOut) {
    auto state = make_state({});
    auto o = git_exchange(state, "", std::chrono::milliseconds(200));
    EXPECT_EQ(o.error, "timed out reading git request");
    // The prefix promises 28 bytes of payload and 4 arrive, so the time limit also covers a
    // request that has begun and then stalls. The client keeps its side open, so no end of file
    // can end the wait first.
    auto half = git_exchange(state, "0020git-", std::chrono::milliseconds(200));
    EXPECT_EQ(half.error, "timed out reading git request");
}

TEST(GitServer, RepoNames) {
    // Leading slashes go, and ".git" is removed as often as it ends the name: "a.git.git" becomes
    // "a". In "x.gitx" it is not at the end and stays, and ".git" alone leaves an empty name.
    for (auto [path, name] : std::vector<std::pair<std::string, std::string>>{
             {"///a.git.git", "a"}, {"project", "project"}, {"//project.git.git", "project"}, {"/x.gitx", "x.gitx"}, {".git", ""}})
        EXPECT_EQ(network::git_repo_name(path), name) << path;
}

TEST(GitServer, GitDirOfWorkTreeAndBare) {
    auto base = fs::temp_directory_path() / ("mw-gitdir-" + mw_core::crypto::random_alphanumeric(8));
    fs::create_directories(base / "work/.git");
    fs::create_directories(base / "bare.git");
    fs::create_directories(base / "linked");
    fs::create_directories(base / "store/wt");
    { std::ofstream(base / "linked/.git") << "gitdir: ../store/wt\n"; }
    EXPECT_EQ(network::git_dir_of(base / "work"), base / "work/.git");
    EXPECT_EQ(network::git_dir_of(base / "bare.git"), base / "bare.git");
    // The .git here is a file naming a relative folder, which is resolved against the folder that
    // holds the file. Path equality compares the text, so the expected value keeps the ".."
    // unresolved.
    EXPECT_EQ(network::git_dir_of(base / "linked"), base / "linked/../store/wt");
    fs::remove_all(base);
}

}  // namespace

namespace {

TEST(GitServer, ServesASeededWorkTree) {
    auto base = fs::temp_directory_path() / ("mw-gitserve-" + mw_core::crypto::random_alphanumeric(8));
    auto work = base / "proj";
    // The global git configuration is switched off and author and committer are given, so the
    // commit does not depend on the user's settings. The branch name is fixed because the test
    // looks for refs/heads/main in the answer.
    std::string sh = "export GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                     "GIT_COMMITTER_EMAIL=t@t; git init -q -b main " + work.string() + " && cd " + work.string() +
                     " && echo a > a && git add a && git commit -q -m one";
    ASSERT_EQ(std::system(sh.c_str()), 0);
    mw_core::config::RepoConfig r;
    r.name = "proj";
    r.path = work;
    r.seeding = true;
    auto state = make_state({r});
    // After the ref advertisement upload-pack waits for the client's wants; the half close gives
    // it an end of input, so the exchange can end without an error.
    auto o = git_exchange(state, pkt("git-upload-pack /proj.git\0host=x\0"s), std::chrono::seconds(5), true);
    EXPECT_EQ(o.error, "");
    EXPECT_NE(o.received.find("refs/heads/main"), std::string::npos) << o.received;
    fs::remove_all(base);
}

}  // namespace

namespace {

// Silent clients fill every place; they are cut after the idle time, and the places serve again.
TEST(GitServer, SilentClientsGiveTheirPlacesBackAfterTheIdleTime) {
    mw_test::TempDir tmp;
    mw_core::config::RepoConfig r;
    r.name = "proj";
    r.path = mw_test::make_repo(tmp.path() / "proj");
    r.seeding = true;
    auto state = make_state({r});
    const uint16_t port = mw_test::reserve_port();
    asio::io_context io;
    // The first silent client is cut one idle time after its advertisement, and the extra
    // connection must find every place still taken: the idle time has to outlast the start of all
    // 64 upload-packs, which took up to 20 s on a loaded machine.
    const auto idle = std::chrono::seconds(30);
    network::GitTimeouts timeouts{std::chrono::seconds(10), idle};
    asio::co_spawn(io, network::start_git_server(port, state, timeouts), asio::detached);
    // The client side below uses blocking calls on the test thread, so the server needs a thread
    // of its own to make progress.
    std::thread runner([&] { io.run(); });
    const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    const std::string request = pkt("git-upload-pack /proj\0host=127.0.0.1\0"s);

    // Never run: the client sockets use it for synchronous calls only.
    asio::io_context client_io;
    // From 127.0.0.<host>: each source address holds only its own share of the places.
    auto connect = [&](int host = 1) {
        tcp::socket s(client_io);
        boost::system::error_code ec;
        // Up to 100 tries, 50 ms apart, so about 5 s of pauses. A failed socket is closed before
        // the next try because opening one that is still open throws.
        for (int i = 0; i < 100; ++i) {  // the listener may still be starting
            s.open(tcp::v4());
            s.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0." + std::to_string(host)), 0));
            s.connect(server, ec);
            if (!ec) break;
            s.close();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return s;
    };
    // All requests first, then the answers: the exchanges start together.
    std::vector<tcp::socket> silent;
    // The host number rises by one each time an address has used up its share, so the total limit
    // is reached without any address going over its own. The sockets stay in `silent` because
    // destroying one would close it and free its place.
    for (size_t i = 0; i < network::git_connection_cap; ++i) {
        silent.push_back(connect(1 + static_cast<int>(i / network::git_connections_per_address)));
        asio::write(silent.back(), asio::buffer(request));
    }
    // An advertisement received shows that the server has taken up this connection, so after the
    // loop every place is known to be held.
    for (auto& s : silent) {
        std::string got;
        ASSERT_EQ(mw_test::read_until(s.native_handle(), got, std::chrono::seconds(20), mw_test::advertised),
                  mw_test::ReadEnd::Done);
    }
    // Every place is taken: one more connection, from an address that holds none, is closed
    // without a byte.
    {
        // With 64 places the loop above reaches host 64 at most, so host 100 is new and the
        // refusal must come from the total limit, not from the share of one address.
        auto extra = connect(100);
        asio::write(extra, asio::buffer(request));
        std::string got;
        EXPECT_EQ(mw_test::read_until(extra.native_handle(), got, std::chrono::seconds(10)), mw_test::ReadEnd::Closed);
        EXPECT_EQ(got, "");
    }
    // The silent ones are cut...
    for (auto& s : silent) {
        std::string got;
        EXPECT_EQ(mw_test::read_until(s.native_handle(), got, idle + std::chrono::seconds(20)), mw_test::ReadEnd::Closed);
    }
    // ...and their places serve again (each given back as its task ends, just after the close).
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        auto again = connect();
        asio::write(again, asio::buffer(request));
        std::string got;
        served = mw_test::read_until(again.native_handle(), got, std::chrono::seconds(10), mw_test::advertised) ==
                 mw_test::ReadEnd::Done;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
    // The accept loop does not end by itself; without the stop, run() would not return and the
    // join would hang.
    io.stop();
    runner.join();
}

}  // namespace

namespace {

// One address fills its share of the places; it is refused more, while another address is served.
TEST(GitServer, OneAddressCannotTakeEveryPlace) {
    mw_test::TempDir tmp;
    mw_core::config::RepoConfig r;
    r.name = "proj";
    r.path = mw_test::make_repo(tmp.path() / "proj");
    r.seeding = true;
    auto state = make_state({r});
    const uint16_t port = mw_test::reserve_port();
    asio::io_context io;
    asio::co_spawn(io, network::start_git_server(port, state), asio::detached);
    std::thread runner([&] { io.run(); });
    const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    const std::string request = pkt("git-upload-pack /proj\0host=127.0.0.1\0"s);
    asio::io_context client_io;
    // The source address is bound before connecting because the server counts places by the
    // client's address; port 0 leaves the port to the system.
    auto connect = [&](const char* source) {
        tcp::socket s(client_io);
        boost::system::error_code ec;
        for (int i = 0; i < 100; ++i) {
            s.open(tcp::v4());
            s.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0));
            s.connect(server, ec);
            if (!ec) break;
            s.close();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return s;
    };
    // Idle sockets that never send their request hold their places.
    std::vector<tcp::socket> idle;
    // Nothing is written on these sockets, so a place is counted from the connection on, not from
    // a valid request.
    for (size_t i = 0; i < network::git_connections_per_address; ++i) idle.push_back(connect("127.0.0.1"));
    auto extra = connect("127.0.0.1");
    std::string got;
    EXPECT_EQ(mw_test::read_until(extra.native_handle(), got, std::chrono::seconds(10)), mw_test::ReadEnd::Closed);
    EXPECT_EQ(got, "");
    // The first address still holds its full share here, so an answer shows that the limit is kept
    // for each address separately.
    auto other = connect("127.0.0.2");
    asio::write(other, asio::buffer(request));
    EXPECT_EQ(mw_test::read_until(other.native_handle(), got, std::chrono::seconds(20), mw_test::advertised),
              mw_test::ReadEnd::Done);
    io.stop();
    runner.join();
}

}  // namespace

namespace {

// The listener's descriptor, found by its port.
int listening_fd(uint16_t port) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int listening = 0;
        socklen_t ll = sizeof listening;
        // Descriptors that are not sockets fail getsockname and are skipped. The port is stored in
        // network byte order, hence ntohs, and SO_ACCEPTCONN rules out connected sockets that
        // share the listener's local port.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) == 0 && listening)
            return fd;
    }
    return -1;
}

// Every accept fails from now on: the loop pauses between tries and reports them in a few lines,
// instead of spinning.
TEST(GitServer, FailedAcceptsBackOff) {
    auto state = make_state({});
    const uint16_t port = mw_test::reserve_port();
    // Capturing starts before the server thread does, and is read after the join, so no log line
    // is missed or still being written.
    testing::internal::CaptureStdout();
    asio::io_context io;
    asio::co_spawn(io, network::start_git_server(port, state), asio::detached);
    std::thread runner([&] { io.run(); });
    int fd = -1;
    // The server opens its listener on the other thread, so the search is repeated for about 2 s
    // of pauses until the descriptor shows up.
    for (int i = 0; i < 100 && fd < 0; ++i) {
        fd = listening_fd(port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(fd, 0);
    // A listener shut down under the loop wakes it, and every accept then fails at once.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    io.stop();
    runner.join();
    auto out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    // Each search starts one past the last match, so every occurrence is counted once.
    for (size_t at = out.find("Failed to accept git connection"); at != std::string::npos;
         at = out.find("Failed to accept git connection", at + 1))
        ++lines;
    // At least one line shows that failures are reported at all, and at most three in 1.5 s that
    // they are not logged one by one. The last check wants the failures in between summed up in a
    // later line.
    EXPECT_GE(lines, 1u) << out.size() << out.substr(0, 3000);
    EXPECT_LE(lines, 3u) << out.substr(0, 2000);
    EXPECT_NE(out.find("more since the last report"), std::string::npos) << out.substr(0, 2000);
}

}  // namespace
