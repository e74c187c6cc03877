// Address helpers of the network start-up, and its refusal of a bad listen address.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "node/network_start.hpp"

namespace {

using namespace marrowfen::network;

// A want of nullopt means the entry must be refused: udp, dns6, no port, or a port that does not
// fit. 65536 is one above the largest uint16_t. One leading plus is accepted, so "+80" gives 80,
// while "++1" and "-1" are refused.
TEST(Network, TcpHostPort) {
    struct Case {
        std::string entry;
        std::optional<std::pair<std::string, uint16_t>> want;
    };
    for (const auto& c : std::vector<Case>{
             {"/ip4/10.0.0.5/tcp/9418/p2p/X", std::pair<std::string, uint16_t>{"10.0.0.5", 9418}},
             {"/dns4/localhost/tcp/+80", std::pair<std::string, uint16_t>{"localhost", 80}},
             {"/ip4/10.0.0.5/udp/9418", std::nullopt},
             {"/ip4/10.0.0.5/tcp/65536", std::nullopt},
             {"/ip4/10.0.0.5", std::nullopt},
             {"/ip4/10.0.0.5/tcp/-1", std::nullopt},
             {"/ip4/10.0.0.5/tcp/++1", std::nullopt},
             {"/dns6/h/tcp/1", std::nullopt},
             {"/ip4", std::nullopt},
         }) {
        auto got = tcp_host_port(c.entry);
        if (!c.want) {
            EXPECT_FALSE(got) << c.entry;
            continue;
        }
        // ASSERT rather than EXPECT, because the next two lines read through got and must not run
        // when it is empty.
        ASSERT_TRUE(got) << c.entry;
        EXPECT_EQ(std::string(got->host), c.want->first);
        EXPECT_EQ(got->port, c.want->second);
    }
}

TEST(Network, BootstrapIsSelf) {
    mw_core::config::Config cfg;
    cfg.p2p_port = 9418;
    EXPECT_TRUE(bootstrap_is_self(cfg, "/ip4/127.0.0.1/tcp/9418"));
    EXPECT_TRUE(bootstrap_is_self(cfg, "/dns/LOCALHOST/tcp/9418"));
    EXPECT_TRUE(bootstrap_is_self(cfg, "/ip6/::1/tcp/9418"));
    EXPECT_FALSE(bootstrap_is_self(cfg, "/ip4/127.0.0.1/tcp/9419"));
    EXPECT_FALSE(bootstrap_is_self(cfg, "/ip4/127.0.0.2/tcp/9418"));
    EXPECT_FALSE(bootstrap_is_self(cfg, "/ip4/10.0.0.5/tcp/9418"));
    // The advertised address counts as this node too, and the trailing /p2p/X does not stop the
    // match. Further down the host still agrees but port 9000 differs from 9418, so the entry is
    // another node.
    cfg.advertise_addr = "/ip4/10.0.0.5/tcp/9418";
    EXPECT_TRUE(bootstrap_is_self(cfg, "/ip4/10.0.0.5/tcp/9418/p2p/X"));
    cfg.advertise_addr = "/ip4/10.0.0.5/tcp/9000";
    EXPECT_FALSE(bootstrap_is_self(cfg, "/ip4/10.0.0.5/tcp/9418"));
}

TEST(Network, DhtBootstrapAddr) {
    // The address is cut where the /mf or /api part begins and loses its trailing slashes; when
    // nothing is left the result is nullopt.
    EXPECT_EQ(dht_bootstrap_addr("/ip4/10.0.0.5/tcp/9418/p2p/X/mf/Y/api/7878"), "/ip4/10.0.0.5/tcp/9418/p2p/X");
    EXPECT_EQ(dht_bootstrap_addr("/ip4/10.0.0.5/tcp/9418/api/7878"), "/ip4/10.0.0.5/tcp/9418");
    EXPECT_EQ(dht_bootstrap_addr("/ip4/10.0.0.5/tcp/9418///"), "/ip4/10.0.0.5/tcp/9418");
    EXPECT_EQ(dht_bootstrap_addr("/api/7878"), std::nullopt);
    EXPECT_EQ(dht_bootstrap_addr("///"), std::nullopt);
    mw_core::config::Config cfg;
    cfg.p2p_port = 9418;
    // The first entry is this node and drops out, "/api/1" is cut to nothing and drops out, the
    // third loses its /api part, and "x/" loses its slash but stays.
    cfg.bootstrap_peers = {"/ip4/127.0.0.1/tcp/9418", "/api/1", "/ip4/10.0.0.7/tcp/9418/api/7878", "x/"};
    EXPECT_EQ(dialable_bootstrap_list(cfg), (std::vector<std::string>{"/ip4/10.0.0.7/tcp/9418", "x"}));
}

TEST(Network, BadListenAddressStartsNothing) {
    for (std::string listen : {"localhost", "0.0.0.0:9418", "[::1]"}) {
        mw_core::config::Config cfg;
        cfg.p2p_listen = listen;
        cfg.enable_mdns = false;
        auto id = mw_core::Identity::generate();
        boost::asio::io_context io;
        std::string err;
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
            auto r = co_await start_network(cfg, id);
            err = r ? "" : r.error().message;
        }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
        // run() returns once the coroutine has ended, so err is settled before it is compared; an
        // exception leaving the coroutine is rethrown out of this call.
        io.run();
        EXPECT_EQ(err, "bad p2p_listen address") << listen;
    }
}

}  // namespace
