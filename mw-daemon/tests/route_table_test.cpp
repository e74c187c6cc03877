#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "mw_core/identity.hpp"
#include "mw_daemon/http/router.hpp"
#include "mw_workflow/permissions.hpp"
#include "routes/table.hpp"

using namespace marrowfen::api;

namespace {

using Row = std::tuple<std::string, std::string, std::string>;  // method, pattern, class

// The rows of ROUTES in the end-to-end sweep, written there as ("GET", "/api/id", "none").
std::multiset<Row> sweep_rows() {
    std::ifstream in(std::string(MW_E2E_DIR) + "/test_route_matrix.py");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const auto begin = s.find("\nROUTES = [");
    const auto end = s.find("\n]\n", begin);
    EXPECT_NE(begin, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    const std::string list = s.substr(begin, end - begin);
    static const std::regex row(R"re(\("([A-Z]+)", "(/api/[^"]*)", "([^"]+)"\),)re");
    std::multiset<Row> rows;
    for (std::sregex_iterator it(list.begin(), list.end(), row), stop; it != stop; ++it)
        rows.insert({(*it)[1].str(), (*it)[2].str(), (*it)[3].str()});
    return rows;
}

}  // namespace

TEST(RouteTable, EveryRowCarriesAnAccessClass) {
    const auto rows = route_rows();
    EXPECT_FALSE(rows.empty());
    for (const auto& r : rows)
        EXPECT_NE(r.access, Access::Unset) << method_name(r.method) << " " << r.pattern;
}

// The sweep of every route with every credential can only be as complete as its list: each row
// of the table must stand there once, with the same class.
TEST(RouteTable, EndToEndSweepListsEveryRow) {
    std::multiset<Row> table;
    for (const auto& r : route_rows())
        table.insert({std::string(method_name(r.method)), std::string(r.pattern), std::string(access_name(r.access))});
    const auto sweep = sweep_rows();
    for (const auto& r : table)
        EXPECT_EQ(sweep.count(r), 1u) << "the sweep lacks " << std::get<0>(r) << " " << std::get<1>(r) << " ["
                                      << std::get<2>(r) << "]";
    for (const auto& r : sweep)
        EXPECT_EQ(table.count(r), 1u) << "the route table lacks " << std::get<0>(r) << " " << std::get<1>(r) << " ["
                                      << std::get<2>(r) << "]";
    EXPECT_EQ(sweep.size(), table.size());
}

// Each row is reachable: the built router sends its method and path to a handler, not to the
// fallback or a 405.
TEST(RouteTable, EveryRowIsRouted) {
    const Router router = build_router();
    for (const auto& r : route_rows()) {
        std::string path;
        for (std::size_t i = 0; i < r.pattern.size();) {
            if (r.pattern[i] == '{') {
                const auto close = r.pattern.find('}', i);
                path += "x1";
                i = close + 1;
            } else {
                path += r.pattern[i++];
            }
        }
        const auto m = router.match(path, r.method);
        EXPECT_EQ(m.kind, Router::Match::Kind::Route) << method_name(r.method) << " " << path;
    }
}

// The router checks every row it can: a row left to its handler is an open route once the
// handler forgets its check, so the only one is where a signed author stands in for credentials.
TEST(RouteTable, OnlyTheSignedProposalIsLeftToItsHandler) {
    std::set<std::pair<std::string, std::string>> by_handler;
    for (const auto& r : route_rows())
        if (r.checked == Checked::Handler)
            by_handler.insert({std::string(method_name(r.method)), std::string(r.pattern)});
    const std::set<std::pair<std::string, std::string>> want = {{"POST", "/api/repos/{name}/merge-requests"}};
    EXPECT_EQ(by_handler, want);
}

namespace {

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
// HMAC-SHA256 of "marrowfen browser session v1" under kToken, computed with Python's hmac module.
const std::string kSession = "ffdc1398b100dd3df14dd6d430c65ea87cb8e0740ad2f8fa65b2ef8bcefebb8a";
const std::string kCluster = "cluster-secret";

mw_core::Identity gate_node(uint8_t seed) {
    mw_core::Identity::Seed s{};
    s.fill(seed);
    return mw_core::Identity::from_seed(s);
}

uint64_t gate_now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

using Credentials = std::vector<std::pair<std::string, std::vector<Header>>>;

// What every gate table asks first: no credential, the local ones and the cluster token.
Credentials plain_credentials() {
    return {
        {"nothing", {}},
        {"api token", {{"authorization", "Bearer " + kToken}}},
        {"session", {{"cookie", "marrowfen_session=" + kSession}}},
        {"cluster", {{"authorization", "Bearer " + kCluster}}},
    };
}

}  // namespace

// Each class against each credential: admitted, or refused with a bare status and nothing else.
TEST(RouteTable, GateAdmitsOrRefusesEachClassForEachCredential) {
    using mw_compute::permissions::mint_job_token;
    using L = mw_compute::permissions::PermissionLevel;
    using S = mw_compute::permissions::PermissionScope;
    const auto node = gate_node(7);
    const uint64_t later = gate_now() + 600;
    const std::string bearer = "Bearer ";
    Credentials credentials = plain_credentials();
    const Credentials tokens = {
        {"wrong", {{"authorization", bearer + "not-the-token"}}},
        {"contents read", {{"authorization", bearer + mint_job_token(node, "j1", {{S::Contents, L::Read}}, later)}}},
        {"contents write", {{"authorization", bearer + mint_job_token(node, "j2", {{S::Contents, L::Write}}, later)}}},
        {"workflows write",
         {{"authorization", bearer + mint_job_token(node, "j3", {{S::Workflows, L::Write}}, later, "tools")}}},
        {"models read", {{"authorization", bearer + mint_job_token(node, "j4", {{S::Models, L::Read}}, later)}}},
        {"other node", {{"authorization", bearer + mint_job_token(gate_node(8), "j5", {{S::Contents, L::Write}}, later)}}},
        {"expired", {{"authorization", bearer + mint_job_token(node, "j6", {{S::Contents, L::Write}}, gate_now() - 1)}}},
    };
    credentials.insert(credentials.end(), tokens.begin(), tokens.end());
    // One letter per credential above, in order: '.' admitted, 'U' 401, 'F' 403.
    const std::pair<Access, std::string_view> table[] = {
        {Access::None, "..........."},
        {Access::Local, "U..UUUUUUUU"},
        {Access::LocalOrCluster, "U...UUUUUUU"},
        {Access::JobContentsRead, "U..UU..FFUU"},
        {Access::JobContentsWrite, "U..UUF.FFUU"},
        {Access::JobWorkflowsRead, "U..UUFF.FUU"},
        {Access::JobWorkflowsWrite, "U..UUFF.FUU"},
        {Access::JobModelsRead, "U..UUFFF.UU"},
        {Access::JobModelsWrite, "U..UUFFFFUU"},
        // Decided by the handler, which knows the repository or the model.
        {Access::LocalUnlessSeeded, "..........."},
        {Access::ModelCaller, "..........."},
        {Access::ModelCallerOrJobContentsRead, "..........."},
        {Access::Inference, "..........."},
        {Access::Unset, "UUUUUUUUUUU"},
    };
    const GateKeys keys{kToken, kCluster, node.peer_id()};
    for (const auto& [access, want] : table) {
        ASSERT_EQ(want.size(), credentials.size());
        for (std::size_t i = 0; i < credentials.size(); ++i) {
            Request req;
            req.method = Method::Get;
            req.headers = credentials[i].second;
            const auto got = gate(access, req, keys);
            const std::string where = std::string(access_name(access)) + " with " + credentials[i].first;
            if (want[i] == '.') {
                EXPECT_FALSE(got.has_value()) << where;
                continue;
            }
            ASSERT_TRUE(got.has_value()) << where;
            EXPECT_EQ(got->status, want[i] == 'U' ? 401u : 403u) << where;
            EXPECT_TRUE(got->body.empty()) << where;
            EXPECT_TRUE(got->headers.empty()) << where;
            EXPECT_FALSE(got->stream) << where;
        }
    }
    // Without a cluster token configured, the cluster's bearer is no one.
    Request req;
    req.headers = credentials[3].second;
    EXPECT_EQ(gate(Access::LocalOrCluster, req, {kToken, std::nullopt, node.peer_id()})->status, 401u);
}

// A row's repository binding and refusal shape, for each credential against a route naming the
// repository "tools": '.' admitted, 'U' 401, 'F' 403.
TEST(RouteTable, GateBindsJobTokensToTheNamedRepositoryAndShapesItsRefusal) {
    using mw_compute::permissions::mint_job_token;
    using L = mw_compute::permissions::PermissionLevel;
    using S = mw_compute::permissions::PermissionScope;
    const auto node = gate_node(7);
    const uint64_t later = gate_now() + 600;
    const std::string bearer = "Bearer ";
    Credentials credentials = plain_credentials();
    const Credentials tokens = {
        {"tools, workflows write",
         {{"authorization", bearer + mint_job_token(node, "j1", {{S::Workflows, L::Write}}, later, "tools")}}},
        {"other repo, workflows write",
         {{"authorization", bearer + mint_job_token(node, "j2", {{S::Workflows, L::Write}}, later, "other")}}},
        {"no repo, workflows write",
         {{"authorization", bearer + mint_job_token(node, "j3", {{S::Workflows, L::Write}}, later)}}},
        {"tools, workflows read",
         {{"authorization", bearer + mint_job_token(node, "j4", {{S::Workflows, L::Read}}, later, "tools")}}},
    };
    credentials.insert(credentials.end(), tokens.begin(), tokens.end());
    const std::string json_refusal = R"({"error":"unauthorized"})";
    struct Case {
        GateRule rule;
        std::string_view want;
    };
    const Case table[] = {
        {{Access::JobWorkflowsWrite, Refusal::Bare, "name"}, "U..U.FFF"},
        {{Access::JobWorkflowsWrite, Refusal::Bare, {}}, "U..U...F"},
        {{Access::JobWorkflowsRead, Refusal::Bare, "name"}, "U..U.FF."},
        // A parameter the route does not have names no repository a token could be minted for.
        {{Access::JobWorkflowsRead, Refusal::Bare, "nosuch"}, "U..UFFFF"},
        {{Access::Local, Refusal::Unauthorized, {}}, "U..UUUUU"},
        {{Access::LocalOrCluster, Refusal::Unauthorized, {}}, "U...UUUU"},
        {{Access::JobWorkflowsWrite, Refusal::Unauthorized, "name"}, "U..U.FFF"},
    };
    const GateKeys keys{kToken, kCluster, node.peer_id()};
    for (const auto& [rule, want] : table) {
        ASSERT_EQ(want.size(), credentials.size());
        for (std::size_t i = 0; i < credentials.size(); ++i) {
            Request req;
            req.method = Method::Post;
            req.headers = credentials[i].second;
            req.params = {{"name", "tools"}};
            const auto got = gate(rule, req, keys);
            const std::string where = std::string(access_name(rule.access)) + " bound to '" +
                                      std::string(rule.repo_param) + "' with " + credentials[i].first;
            if (want[i] == '.') {
                EXPECT_FALSE(got.has_value()) << where;
                continue;
            }
            ASSERT_TRUE(got.has_value()) << where;
            EXPECT_EQ(got->status, want[i] == 'U' ? 401u : 403u) << where;
            if (rule.refusal == Refusal::Unauthorized) {
                EXPECT_EQ(got->body, json_refusal) << where;
                ASSERT_EQ(got->headers.size(), 1u) << where;
                EXPECT_EQ(got->headers[0].value, "application/json") << where;
            } else {
                EXPECT_TRUE(got->body.empty()) << where;
                EXPECT_TRUE(got->headers.empty()) << where;
            }
        }
    }
}
