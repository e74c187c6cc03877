/*
 * Runs fixed tables of requests through the HTTP authentication checks and compares each outcome
 * with the expected one. Two layers are covered: check_auth, which takes the API token, its
 * session cookie or a cluster token, and check_scoped_auth, which also takes job tokens limited by
 * scope, level, repository and expiry. Job tokens are minted here with identities built from fixed
 * seeds and checked against the peer id of the node that should have signed them. The last test
 * covers the per-repository decision a route takes after its token check.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "http/auth.hpp"

using namespace marrowfen::api;

namespace {
// kSession below is computed from this exact text, so changing one means recomputing the other.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
// The session cookie's value for kToken: HMAC-SHA256 of "marrowfen browser session v1" under the
// token, computed with Python's hmac module.
const std::string kSession = "ffdc1398b100dd3df14dd6d430c65ea87cb8e0740ad2f8fa65b2ef8bcefebb8a";
// Only check_auth is handed this value. check_scoped_auth has no parameter for it, which is why a
// request bearing it gets 401 in ScopedAuthOutcomes.
const std::string kCluster = "cluster-secret";

Request with(std::vector<Header> headers) {
    Request r;
    r.headers = std::move(headers);
    return r;
}
}  // namespace

TEST(ApiAuth, BearerAndCookieRules) {
    // Each row is checked twice: local is the outcome when no cluster token is configured,
    // with_cluster the outcome when kCluster is.
    struct Case {
        std::vector<Header> headers;
        bool local;
        bool with_cluster;
    };
    // Header names match in any case, but the word "Bearer" does not, and the token must follow
    // exactly one space with nothing after it. Spaces around a whole cookie pair are dropped,
    // while spaces around its "=" are not. A second cookie header is searched too.
    const Case cases[] = {
        {{{"Authorization", "Bearer " + kToken}}, true, true},
        {{{"authorization", "bearer " + kToken}}, false, false},
        {{{"authorization", "Bearer  " + kToken}}, false, false},
        {{{"authorization", "Bearer " + kToken + " "}}, false, false},
        {{{"authorization", "Bearer " + kCluster}}, false, true},
        {{{"authorization", "Bearer mfj.abc.def"}}, false, false},
        {{}, false, false},
        {{{"cookie", "theme=dark; marrowfen_session=" + kSession}}, true, true},
        {{{"cookie", "  marrowfen_session=" + kSession + "  "}}, true, true},
        {{{"cookie", "a=b"}, {"Cookie", "marrowfen_session=" + kSession}}, true, true},
        {{{"cookie", "marrowfen_session = " + kSession}}, false, false},
        {{{"cookie", "Marrowfen_session=" + kSession}}, false, false},
        // The API token is no session, and the session value is no bearer token.
        {{{"cookie", "marrowfen_session=" + kToken}}, false, false},
        {{{"authorization", "Bearer " + kSession}}, false, false},
        // A bad authorization value is ignored; the cookie still counts.
        {{{"authorization", "Bearer \x01"}, {"cookie", "marrowfen_session=" + kSession}}, true, true},
    };
    for (const auto& c : cases) {
        auto req = with(c.headers);
        EXPECT_EQ(check_auth(req, kToken, std::nullopt).has_value(), c.local) << c.headers.size();
        EXPECT_EQ(check_auth(req, kToken, kCluster).has_value(), c.with_cluster) << c.headers.size();
    }
    EXPECT_EQ(check_auth(with({}), kToken, std::nullopt).error(), 401u);
}

// The text after "Bearer " is empty in the first request and would equal an empty cluster token if
// the two were simply compared.
TEST(ApiAuth, EmptyClusterTokenMatchesNothing) {
    EXPECT_FALSE(check_auth(with({{"authorization", "Bearer "}}), kToken, std::string_view("")).has_value());
    EXPECT_FALSE(check_auth(with({{"authorization", "Bearer x"}}), kToken, std::string_view("")).has_value());
}

namespace {

using mw_compute::permissions::mint_job_token;
using L = mw_compute::permissions::PermissionLevel;
using S = mw_compute::permissions::PermissionScope;

// A fixed seed gives the same identity for the same number, so the tests can sign as one node (7)
// and as a different one (8).
mw_core::Identity node_of(uint8_t seed) {
    mw_core::Identity::Seed s{};
    s.fill(seed);
    return mw_core::Identity::from_seed(s);
}

// Token expiry is compared with wall-clock seconds since the epoch. A steady clock has no such
// fixed origin and could not be used here.
uint64_t now_secs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// The two refusals differ: 401 means the request carries no credential accepted here (missing,
// expired, altered or signed by another node), 403 that the job token is good but does not cover
// the scope, level or repository asked for.
TEST(ApiAuth, ScopedAuthOutcomes) {
    const auto node = node_of(7);
    const auto other = node_of(8);
    const uint64_t later = now_secs() + 600;
    const std::string read_contents = mint_job_token(node, "job-1", {{S::Contents, L::Read}}, later);
    // The same token with the end of its signature changed (to other text than it had).
    const std::string tail = read_contents.ends_with("AA") ? "BB" : "AA";
    // Two characters go and two come back, so the length is unchanged and the refusal cannot be
    // put down to a short token.
    const std::string tampered = read_contents.substr(0, read_contents.size() - 2) + tail;
    const std::string bound = mint_job_token(node, "job-2", {{S::Workflows, L::Write}}, later, "tools");
    struct Case {
        std::vector<Header> headers;
        S scope;
        L level;
        // With nullopt the call asks about no particular repository, and then even a token bound
        // to "tools" passes on scope and level alone.
        std::optional<std::string_view> repo;
        unsigned want;  // 0: passes
    } cases[] = {
        {{{"authorization", "Bearer " + kToken}}, S::Models, L::Write, std::nullopt, 0},
        {{{"cookie", "marrowfen_session=" + kSession}}, S::Models, L::Write, std::nullopt, 0},
        {{{"cookie", "marrowfen_session=" + kToken}}, S::Models, L::Write, std::nullopt, 401},
        {{{"authorization", "Bearer " + read_contents}}, S::Contents, L::Read, std::nullopt, 0},
        {{{"authorization", "Bearer " + read_contents}}, S::Contents, L::None, std::nullopt, 0},
        {{{"authorization", "Bearer " + read_contents}}, S::Contents, L::Write, std::nullopt, 403},
        {{{"authorization", "Bearer " + read_contents}}, S::Workflows, L::Read, std::nullopt, 403},
        {{{"authorization", "Bearer " + mint_job_token(other, "job-1", {{S::Contents, L::Write}}, later)}}, S::Contents,
         L::Read, std::nullopt, 401},
        {{{"authorization", "Bearer " + mint_job_token(node, "old", {{S::Contents, L::Write}}, now_secs() - 1)}},
         S::Contents, L::Read, std::nullopt, 401},
        {{{"authorization", "Bearer " + tampered}}, S::Contents, L::Read,
         std::nullopt, 401},
        {{{"authorization", "Bearer mfj."}}, S::Contents, L::None, std::nullopt, 401},
        {{{"authorization", "bearer " + read_contents}}, S::Contents, L::Read, std::nullopt, 401},
        {{{"authorization", "Bearer " + kCluster}}, S::Contents, L::None, std::nullopt, 401},
        {{}, S::Contents, L::None, std::nullopt, 401},
        // A token minted for one repository: its own passes, another is refused.
        {{{"authorization", "Bearer " + bound}}, S::Workflows, L::Write, "tools", 0},
        {{{"authorization", "Bearer " + bound}}, S::Workflows, L::Write, "other", 403},
        {{{"authorization", "Bearer " + bound}}, S::Workflows, L::Write, std::nullopt, 0},
        // One minted without a repository opens no repository.
        {{{"authorization", "Bearer " + read_contents}}, S::Contents, L::Read, "any", 403},
    };
    for (const auto& c : cases) {
        auto got = check_scoped_auth(with(c.headers), kToken, node.peer_id(), c.scope, c.level, c.repo);
        if (c.want == 0) {
            EXPECT_TRUE(got.has_value()) << (c.headers.empty() ? "" : c.headers[0].value);
        } else {
            // Stops the test here on an unexpected pass, because the next line reads error(),
            // which only a refused result holds.
            ASSERT_FALSE(got.has_value()) << (c.headers.empty() ? "" : c.headers[0].value);
            EXPECT_EQ(got.error(), c.want) << c.headers[0].value;
        }
    }
    auto perms = bearer_job_permissions(with({{"authorization", "Bearer " + read_contents}}), node.peer_id());
    ASSERT_TRUE(perms);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(*perms, (mw_compute::permissions::Permissions{{S::Contents, L::Read}}));
    // The token is unchanged; only the peer id it is checked against differs, and that alone makes
    // it unreadable.
    EXPECT_FALSE(bearer_job_permissions(with({{"authorization", "Bearer " + read_contents}}), other.peer_id()));
    auto claims = bearer_job_claims(with({{"authorization", "Bearer " + bound}}), node.peer_id());
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->job, "job-2");
    EXPECT_EQ(claims->repo, "tools");
}

// job_caller_repo has three kinds of answer: nullopt for a caller without repository limits, a
// name for a bound job token, and an empty string for a job token that does not verify. Answering
// nullopt in the last case would open every repository to a token that expired between the route's
// check and this one.
TEST(ApiAuth, AJobTokenThatDoesNotVerifyOpensNoRepository) {
    const auto node = node_of(7);
    const auto other = node_of(8);
    const uint64_t later = now_secs() + 600;
    const std::string bound = mint_job_token(node, "job-3", {{S::Workflows, L::Read}}, later, "tools");
    const std::string tail = bound.ends_with("AA") ? "BB" : "AA";
    // A route checks the token first and each item after: by then it may have expired.
    const std::string closed[] = {
        mint_job_token(node, "old", {{S::Workflows, L::Read}}, now_secs() - 1, "tools"),
        bound.substr(0, bound.size() - 2) + tail,
        mint_job_token(other, "job-3", {{S::Workflows, L::Read}}, later, "tools"),
        "mfj.",
        "mfj.abc.def",
    };
    for (const auto& t : closed) {
        const auto req = with({{"authorization", "Bearer " + t}});
        EXPECT_EQ(job_caller_repo(req, kToken, node.peer_id()), std::optional<std::string>("")) << t;
        // The empty name is tried as well, since it equals the empty answer above and must still
        // be refused.
        for (std::string_view repo : {"tools", "other", ""})
            EXPECT_FALSE(caller_may_act_on(req, kToken, node.peer_id(), repo)) << t << " " << repo;
    }
    // The local user sees every repository; a valid token its own only.
    for (const auto& local : {with({{"authorization", "Bearer " + kToken}}),
                              with({{"cookie", "marrowfen_session=" + kSession}}),
                              with({{"authorization", "Bearer " + kCluster}})}) {
        // The cluster token is not passed in, yet its bearer counts as unlimited. The answer
        // therefore presumes that the route has already authenticated the request.
        EXPECT_EQ(job_caller_repo(local, kToken, node.peer_id()), std::nullopt);
        EXPECT_TRUE(caller_may_act_on(local, kToken, node.peer_id(), "other"));
    }
    const auto own = with({{"authorization", "Bearer " + bound}});
    EXPECT_EQ(job_caller_repo(own, kToken, node.peer_id()), std::optional<std::string>("tools"));
    EXPECT_TRUE(caller_may_act_on(own, kToken, node.peer_id(), "tools"));
    EXPECT_FALSE(caller_may_act_on(own, kToken, node.peer_id(), "other"));
    // may_act_on works on an answer of job_caller_repo already in hand: nullopt admits any
    // repository, an empty string none, not even the empty name.
    EXPECT_TRUE(may_act_on(std::nullopt, "other"));
    EXPECT_FALSE(may_act_on(std::string(), ""));
}
