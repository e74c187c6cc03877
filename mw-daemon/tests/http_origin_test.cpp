// The names under which a browser may reach the node, and the origins that may change its state.
#include <gtest/gtest.h>

#include "http/origin.hpp"

namespace {
using namespace marrowfen::api;

ClientAddr lan{"10.231.7.1", 7878, false};

TEST(HostNames, LoopbackNamesAndTheArrivalAddress) {
    struct Case {
        const char* host;
        bool ours;
    } cases[] = {
        {"127.0.0.1:7878", true},     {"127.0.0.1", true},          {"127.9.8.7:1", true},
        {"localhost:7878", true},     {"LocalHost", true},          {"app.localhost:7878", true},
        {"[::1]:7878", true},         {"10.231.7.1:7878", true},    {"10.231.7.1", true},
        {"evil.example:7878", false}, {"localhost.evil.example", false}, {"128.0.0.1", false},
        {"10.231.7.2:7878", false},   {"[::2]:7878", false},        {"", false},
        {"127.0.0.1:x", false},       {"[::1", false},              {"0.0.0.0:7878", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_is_ours(c.host, lan), c.ours) << c.host;
}

TEST(HostNames, TheConfiguredNameCounts) {
    mw_core::config::Config config;
    EXPECT_TRUE(configured_host_names(config).empty());
    const std::pair<const char*, std::vector<std::string>> adverts[] = {
        {"/dns4/Node.Example./tcp/9418", {"node.example"}},
        {"/dns/node.example/tcp/9418/p2p/X", {"node.example"}},
        {"/ip4/203.0.113.7/tcp/9418", {"203.0.113.7"}},
        {"/ip6/2001:DB8::7/tcp/9418", {"[2001:db8::7]"}},
        {"/ip4/0.0.0.0/tcp/9418", {}},
        {"/tcp/9418", {}},
    };
    for (const auto& [advert, want] : adverts) {
        config.advertise_addr = advert;
        EXPECT_EQ(configured_host_names(config), want) << advert;
    }
    const std::vector<std::string> names = {"node.example"};
    EXPECT_TRUE(host_is_ours("node.example:7878", lan, names));
    EXPECT_TRUE(host_is_ours("NODE.example", lan, names));
    EXPECT_FALSE(host_is_ours("node.example:7878", lan));
    for (const char* h : {"sub.node.example", "node.example.evil", "evil.example:7878", "node.example:x"})
        EXPECT_FALSE(host_is_ours(h, lan, names)) << h;
    Request req;
    req.method = Method::Post;
    req.local = lan;
    req.headers.push_back({"Origin", "http://node.example:7878"});
    EXPECT_FALSE(foreign_origin_refusal(req, names));
    EXPECT_TRUE(foreign_origin_refusal(req));
}

TEST(Origins, StateChangingRequestsFromForeignPagesAreRefused) {
    struct Case {
        Method method;
        const char* origin;  // nullptr: no header
        bool refused;
    } cases[] = {
        {Method::Post, nullptr, false},
        {Method::Post, "http://127.0.0.1:7878", false},
        {Method::Delete, "http://localhost:7878", false},
        {Method::Post, "http://10.231.7.1:7878", false},
        {Method::Post, "HTTP://LOCALHOST:7878", false},
        {Method::Post, "http://evil.example:7878", true},  // a rebound name
        {Method::Post, "http://127.0.0.1:3000", true},     // another program's page on this machine
        {Method::Post, "http://127.0.0.1", true},          // port 80
        {Method::Put, "https://127.0.0.1:7878", true},
        {Method::Post, "null", true},
        {Method::Patch, "", true},
        {Method::Get, "http://evil.example", false},  // reads change nothing
        {Method::Head, "http://evil.example", false},
        {Method::Options, "http://evil.example", false},
    };
    for (const auto& c : cases) {
        Request req;
        req.method = c.method;
        req.local = lan;
        if (c.origin) req.headers.push_back({"Origin", c.origin});
        auto r = foreign_origin_refusal(req);
        EXPECT_EQ(r.has_value(), c.refused) << (c.origin ? c.origin : "(none)");
        if (r) { EXPECT_EQ(r->status, 403u); }
    }
}

}  // namespace
