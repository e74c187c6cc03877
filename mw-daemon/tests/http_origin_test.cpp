// The names under which a browser may reach the node, and the origins that may change its state.
#include <gtest/gtest.h>

#include "mw_daemon/http/origin.hpp"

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
