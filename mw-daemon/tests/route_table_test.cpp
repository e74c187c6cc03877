#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "mw_daemon/http/router.hpp"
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
