// A request through an owner this node has no address of walks the DHT towards it, and walks
// again while it waits: a node that joined moments ago is found by a later walk, not the first.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "../../mw-core/tests/test_env.hpp"
#include "node/dht_link.hpp"
#include "routes/handlers.hpp"
#include "services/peer_book.hpp"
#include "services/state.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using marrowfen::api::SharedState;
using marrowfen::api::StateCell;

// Derived from a fixed seed that differs from the one the node under test uses, so the owner is
// another peer with the same id on every run.
const std::string kOwner = mw_core::Identity::from_seed(mw_core::Identity::Seed{9}).peer_id().to_string();

// Counts the walks asked for; from the `reveal_at`-th on, the owner's API address is known, as
// the identify of a node a walk met tells it.
class CountingLink final : public marrowfen::api::DhtLink {
public:
    CountingLink(std::weak_ptr<StateCell> state, int reveal_at, uint16_t api_port)
        : state_(std::move(state)), reveal_at_(reveal_at), api_port_(api_port) {}
    bool is_alive() const override { return true; }
    // No count is offered, so the lookup cannot lean on one and has to ask for walks.
    std::optional<asio::awaitable<size_t>> peer_count() override { return std::nullopt; }
    asio::awaitable<bool> find_peer(std::string node_id) override {
        EXPECT_EQ(node_id, kOwner);
        // The comparison is exact, so the address is added on one walk only. With reveal_at_ 0 it
        // never is, since the first walk already counts as 1.
        if (++walks == reveal_at_)
            if (auto state = state_.lock()) {
                auto g = co_await state->write();
                // The owner's API port is the number after /api/, the test acceptor's own port;
                // the 1 after /tcp/ belongs to the peer-to-peer address, where nothing is set up
                // to answer.
                g->peers->known_peers.push_back(fmt::format("/ip4/127.0.0.1/tcp/1/api/{}/mf/{}", api_port_, kOwner));
            }
        co_return true;
    }
    std::atomic<int> walks{0};

private:
    // Weak because the state is given this link in its dht field; an owning pointer back would tie
    // the two together in a cycle.
    std::weak_ptr<StateCell> state_;
    int reveal_at_;
    uint16_t api_port_;
};

// The owner's API: answers one request and keeps its first line.
asio::awaitable<void> owner_api(tcp::acceptor& acceptor, std::string& first_line) {
    auto [accepted, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accepted) co_return;  // closed: no request came
    asio::streambuf head;
    auto [read, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (read) co_return;
    std::istream in(&head);
    // getline drops the \n but keeps the \r, which is why the expected request line ends in \r.
    std::getline(in, first_line);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                               "Connection: close\r\n\r\n[]";
    (void)co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
}

struct Lookup {
    unsigned status = 0;
    std::string body;
    int walks = 0;
    // Stays empty when no request reached the owner's API.
    std::string owner_saw;
};

// Builds a node state that knows no address of kOwner, plugs in a CountingLink that reveals it on
// walk number reveal_at, and asks for the owner's refs through the route handler. Node, handler
// and the owner's API share one io_context on this thread.
Lookup list_refs_through_unknown_owner(int reveal_at) {
    mw_test::TempDir dir;
    mw_test::ScopedEnv home("HOME", (dir.path() / "home").string());
    mw_core::config::Config config;
    config.data_dir = dir.path() / "data";
    config.enable_mdns = false;
    auto built = marrowfen::api::build_app_state(config, dir.path() / "config.toml",
                                                 mw_core::Identity::from_seed(mw_core::Identity::Seed{5}),
                                                 dir.path() / "identity.key", nullptr);
    EXPECT_TRUE(built) << built.error().message;
    auto state = std::make_shared<StateCell>(std::move(*built));
    asio::io_context io;
    // Port 0 lets the system pick a free port; it has to be bound before the link is built, since
    // the link advertises it.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto link = std::make_shared<CountingLink>(state, reveal_at, acceptor.local_endpoint().port());
    Lookup out;
    auto serve = owner_api(acceptor, out.owner_saw);
    asio::co_spawn(io, std::move(serve), asio::detached);
    auto run = [&]() -> asio::awaitable<marrowfen::api::Response> {
        {
            // The write guard sits in its own block so that it is released before the handler and
            // the link's walk ask for the state.
            auto g = co_await state->write();
            g->dht = link;
        }
        marrowfen::api::Request req;
        req.params = {{"peer_id", kOwner}, {"repo", "r"}};
        auto listing = marrowfen::api::remote_list_refs(req, state);
        auto answer = co_await std::move(listing);
        // Ends a still pending accept with an error when no request came, so owner_api returns;
        // otherwise io.run() would wait for it without end.
        acceptor.close();
        co_return answer;
    };
    // The coroutine reads its captures from the closure, so run has to be a named local that
    // outlives it.
    auto task = run();
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    // Ready at once, because io.run() has come back; an exception from the handler is rethrown
    // here.
    auto answer = done.get();
    out.status = answer.status;
    out.body = answer.body;
    out.walks = link->walks.load();
    return out;
}

}  // namespace

TEST(OwnerLookup, AnOwnerALaterWalkFindsIsReached) {
    // The first walk only counts and the second makes the address known, so exactly 2 also shows
    // that walking stops once the owner is found.
    const auto got = list_refs_through_unknown_owner(2);
    EXPECT_EQ(got.walks, 2);
    EXPECT_EQ(got.owner_saw, fmt::format("GET /api/remote/{}/r/refs HTTP/1.1\r", kOwner)) << got.status << " " << got.body;
    EXPECT_NE(got.status, 404u) << got.body;
}

TEST(OwnerLookup, AnOwnerNoWalkFindsIsNotFoundAfterTheWait) {
    const auto got = list_refs_through_unknown_owner(0);
    EXPECT_EQ(got.status, 404u);
    EXPECT_NE(got.body.find(fmt::format("no API address of peer {} known to this node, nor found on the network", kOwner)),
              std::string::npos)
        << got.body;
    // One walk at the start and another every 2.5 s of the 10 s wait.
    EXPECT_GE(got.walks, 3);
    // Walks at 0, 2.5, 5 and 7.5 s make four, and one may still fall at 10 s; the lower bound of 3
    // leaves room for a slow machine.
    EXPECT_LE(got.walks, 5);
}
