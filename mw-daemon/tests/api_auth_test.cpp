#include <gtest/gtest.h>

#include "marrowfen/http/auth.hpp"

using namespace marrowfen::api;

namespace {
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
const std::string kCluster = "cluster-secret";

Request with(std::vector<Header> headers) {
    Request r;
    r.headers = std::move(headers);
    return r;
}
}  // namespace

TEST(ApiAuth, BearerAndCookieRules) {
    struct Case {
        std::vector<Header> headers;
        bool local;
        bool with_cluster;
    };
    const Case cases[] = {
        {{{"Authorization", "Bearer " + kToken}}, true, true},
        {{{"authorization", "bearer " + kToken}}, false, false},
        {{{"authorization", "Bearer  " + kToken}}, false, false},
        {{{"authorization", "Bearer " + kToken + " "}}, false, false},
        {{{"authorization", "Bearer " + kCluster}}, false, true},
        {{{"authorization", "Bearer mfj.abc.def"}}, false, false},
        {{}, false, false},
        {{{"cookie", "theme=dark; marrowfen_session=" + kToken}}, true, true},
        {{{"cookie", "  marrowfen_session=" + kToken + "  "}}, true, true},
        {{{"cookie", "a=b"}, {"Cookie", "marrowfen_session=" + kToken}}, true, true},
        {{{"cookie", "marrowfen_session = " + kToken}}, false, false},
        {{{"cookie", "Marrowfen_session=" + kToken}}, false, false},
        // A bad authorization value is ignored; the cookie still counts.
        {{{"authorization", "Bearer \x01"}, {"cookie", "marrowfen_session=" + kToken}}, true, true},
    };
    for (const auto& c : cases) {
        auto req = with(c.headers);
        EXPECT_EQ(check_auth(req, kToken, std::nullopt).has_value(), c.local) << c.headers.size();
        EXPECT_EQ(check_auth(req, kToken, kCluster).has_value(), c.with_cluster) << c.headers.size();
    }
    EXPECT_EQ(check_auth(with({}), kToken, std::nullopt).error(), 401u);
}

TEST(ApiAuth, EmptyClusterTokenMatchesNothing) {
    EXPECT_FALSE(check_auth(with({{"authorization", "Bearer "}}), kToken, std::string_view("")).has_value());
    EXPECT_FALSE(check_auth(with({{"authorization", "Bearer x"}}), kToken, std::string_view("")).has_value());
}
