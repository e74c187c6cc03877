#include <gtest/gtest.h>

#include "mw_daemon/http/router.hpp"
#include "routes/table.hpp"

using namespace marrowfen::api;

namespace {

Handler tagged(std::string tag) {
    return [tag](Request&, const SharedState&) -> Task<Response> { co_return Response::text(200, tag); };
}

Router sample() {
    Router r;
    r.route("/api/repos", Method::Get, tagged("list"));
    r.route("/api/repos", Method::Post, tagged("add"));
    r.route("/api/repos/clone", Method::Post, tagged("clone"));
    r.route("/api/repos/{name}", Method::Get, tagged("get"));
    r.route("/api/repos/{name}", Method::Delete, tagged("delete"));
    r.route("/api/caches/list", Method::Get, tagged("caches-list"));
    r.route("/api/caches/{key}", Method::Get, tagged("cache"));
    r.route("/api/caches/{key}", Method::Delete, tagged("cache-del"));
    r.route("/api/compute/jobs/{id}/artifacts/{*name}", Method::Get, tagged("artifact"));
    return r;
}

}  // namespace

TEST(ApiRouter, MatchesByPathThenMethod) {
    auto r = sample();
    struct Case {
        const char* path;
        Method method;
        Router::Match::Kind kind;
        const char* allow;
    };
    const Case cases[] = {
        {"/api/repos", Method::Get, Router::Match::Kind::Route, ""},
        {"/api/repos", Method::Head, Router::Match::Kind::Route, ""},
        {"/api/repos", Method::Delete, Router::Match::Kind::MethodNotAllowed, "GET,HEAD,POST"},
        // A literal wins over the parameter beside it, whatever the method.
        {"/api/repos/clone", Method::Get, Router::Match::Kind::MethodNotAllowed, "POST"},
        {"/api/caches/list", Method::Delete, Router::Match::Kind::MethodNotAllowed, "GET,HEAD"},
        {"/api/repos/x", Method::Post, Router::Match::Kind::MethodNotAllowed, "GET,HEAD,DELETE"},
        // A trailing slash is another path.
        {"/api/repos/", Method::Get, Router::Match::Kind::NotFound, ""},
        {"/api/nothing", Method::Post, Router::Match::Kind::NotFound, ""},
        {"/api/compute/jobs/7/artifacts/", Method::Get, Router::Match::Kind::NotFound, ""},
    };
    for (const auto& c : cases) {
        auto m = r.match(c.path, c.method);
        EXPECT_EQ(m.kind, c.kind) << c.path;
        EXPECT_EQ(m.allow, c.allow) << c.path;
    }
}

TEST(ApiRouter, DecodesParametersAndWildcards) {
    auto r = sample();
    auto m = r.match("/api/compute/jobs/7/artifacts/a/b/c.txt", Method::Get);
    ASSERT_EQ(m.kind, Router::Match::Kind::Route);
    ASSERT_EQ(m.params.size(), 2u);
    EXPECT_EQ(m.params[0], (std::pair<std::string, std::string>{"id", "7"}));
    EXPECT_EQ(m.params[1], (std::pair<std::string, std::string>{"name", "a/b/c.txt"}));

    m = r.match("/api/repos/my%20repo%2Fx", Method::Get);
    ASSERT_EQ(m.kind, Router::Match::Kind::Route);
    EXPECT_EQ(m.params[0].second, "my repo/x");

    // Percent-decoding that yields bytes that are not UTF-8 refuses the path.
    m = r.match("/api/repos/%FF", Method::Get);
    EXPECT_EQ(m.kind, Router::Match::Kind::BadPath);
}

TEST(ApiRouter, FallbackTakesOnlyGetAndHead) {
    auto r = sample();
    r.fallback(tagged("ui"));
    EXPECT_EQ(r.match("/index.html", Method::Get).kind, Router::Match::Kind::Route);
    EXPECT_EQ(r.match("/api/repos/", Method::Head).kind, Router::Match::Kind::Route);
    auto m = r.match("/api/nothing", Method::Post);
    EXPECT_EQ(m.kind, Router::Match::Kind::MethodNotAllowed);
    EXPECT_EQ(m.allow, "GET,HEAD");
}

TEST(ApiRouter, TheApiTableRegistersWithoutConflicts) {
    auto r = build_router();
    EXPECT_EQ(r.match("/api/resolve/alice%23abcd", Method::Get).params.at(0).second, "alice#abcd");
    EXPECT_EQ(r.match("/api/daemon/shutdown", Method::Get).allow, "POST");
}

TEST(ApiHistoryWindow, AcceptsOneToThirtyHoursOrDays) {
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"1h", 3'600'000},   {"24h", 86'400'000}, {"30d", 30 * 86'400'000ull}, {"+5h", 5 * 3'600'000ull},
        {"0h", std::nullopt}, {"31h", std::nullopt}, {"h", std::nullopt},       {"", std::nullopt},
        {"5H", std::nullopt}, {"5m", std::nullopt},  {"+h", std::nullopt},      {"-5h", std::nullopt},
        {"1.5h", std::nullopt}, {"99999999999999999999999h", std::nullopt},
    };
    for (const auto& [w, want] : cases) EXPECT_EQ(parse_history_window(w), want) << w;
}
