/*
 * Checks how repository lists from several peers become one list. Refs are read from JSON, either
 * leniently from two shapes or strictly as pairs of text; a history id is derived from them, and
 * copies with the same id are merged into one row, then sorted. The tests pass hand-written JSON
 * straight to these functions, with no network involved, and compare against hashes computed
 * elsewhere. The last test pins the key under which a browsed repository is cached.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "routes/network_routes.hpp"

using namespace marrowfen::api;
using nlohmann::json;

namespace {

const std::string A(40, '1');
const std::string B(40, '2');
// sha256("head\0" + head + "\n"), computed with Python's hashlib.
const std::string HA = "338ed18bfba502f934f48a2a98ce5db2a33fdcb4c4fca32671966b21e1417551";
const std::string HB = "3c48eebc66f3a7b11281c592e48e723d66f658fcc404c0c0c8b3523734bf4ba9";
// sha256("refs/tags/v1\0" + B + "\n"): a copy with a tag and no head.
const std::string HT = "bbd19c0d1eb44cc8b89093ee2623662a1e7ad3351f49854e3e8e4bf487a165da";

// Null refs leave the "refs" key out altogether. `extra` is merged last, so it can add fields or
// replace the name and owner.
json repo(std::string name, std::string owner, json refs = nullptr, json extra = json::object()) {
    json v = {{"name", name}, {"owner", owner}};
    if (!refs.is_null()) v["refs"] = refs;
    v.update(extra);
    return v;
}

// Two pairs for one commit; the expected rows below give them a ref_count of 1.
json head_refs(const std::string& sha) { return json::array({json::array({sha, "HEAD"}), json::array({sha, "refs/heads/main"})}); }

using Input = std::vector<std::pair<std::string, std::optional<std::vector<json>>>>;

}  // namespace

TEST(NetworkRepos, RefPairsFromBothShapes) {
    // Text is trimmed, the hash is lower-cased, and a pair may come in either order: [" HEAD ", "
    // abcdef2 "] gives abcdef2 for HEAD. When both "sha" and "oid" are present, "sha" wins. Seven
    // hex digits are enough and six are not. The result keeps the input order, as the "b" before
    // "a" case shows.
    const std::pair<json, std::vector<RefPair>> cases[] = {
        {json::parse(R"([["ABCDEF1", "refs/heads/main"], [" HEAD ", " abcdef2 "]])"),
         {{"abcdef1", "refs/heads/main"}, {"abcdef2", "HEAD"}}},
        {json::parse(R"([{"oid": "ABCDEF1", "refname": "refs/heads/x"}])"), {{"abcdef1", "refs/heads/x"}}},
        {json::parse(R"([{"sha": "abcdef1", "oid": "abcdef2", "name": "refs/tags/v1"}])"), {{"abcdef1", "refs/tags/v1"}}},
        // A present key that is not text counts as empty, without falling back to the next key.
        {json::parse(R"([{"sha": 5, "oid": "abcdef1", "ref": "HEAD"}])"), {}},
        {json::parse(R"([{"sha": "abcdef1", "ref": 7, "name": "HEAD"}])"), {}},
        // All zeros, too short, not hex, neither HEAD nor under refs/.
        {json::parse(R"([["0000000", "HEAD"], ["abcdef", "HEAD"], ["abcdefg", "HEAD"], ["abcdef1", "main"]])"), {}},
        {json::parse(R"([["abcdef1", "HEAD", "x"], "abcdef1", 3, null, [1, "HEAD"]])"), {}},
        {json::parse(R"([["bbbbbbb", "refs/heads/b"], ["aaaaaaa", "refs/heads/a"]])"),
         {{"bbbbbbb", "refs/heads/b"}, {"aaaaaaa", "refs/heads/a"}}},
        {json::parse(R"({"sha": "abcdef1", "ref": "HEAD"})"), {}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ref_pairs_from_json(in), want) << in.dump();
}

TEST(NetworkRepos, StrictRefsReader) {
    // This reader takes raw text and accepts nothing but an array of two-string arrays. One bad
    // element empties the whole result, even after a good pair, and so does text that does not
    // parse. The strings themselves are not checked: "x" and "y" pass.
    const std::pair<std::string, std::vector<RefPair>> cases[] = {
        {R"([["abc", "HEAD"], ["x", "y"]])", {{"abc", "HEAD"}, {"x", "y"}}},
        {"[]", {}},
        {R"([{"oid": "abcdef1", "refname": "refs/heads/x"}])", {}},
        {R"([["abcdef1", "HEAD"], ["abcdef1"]])", {}},
        {R"([["abcdef1", 5]])", {}},
        {R"({"refs": []})", {}},
        {"not json", {}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(strict_ref_pairs(in), want) << in;
}

TEST(NetworkRepos, MergesCopiesByHistory) {
    struct Case {
        const char* what;
        Input input;
        json want;
    };
    // In the first case both copies have head A and so history HA: one row, with name, owner and
    // clone URL from the first copy, the description from the second, which alone has one, and the
    // owners sorted. Seeders count distinct endpoints and copies count entries, so an endpoint
    // listed twice gives 1 and 2. An empty endpoint adds a copy but no seeder, and a peer without
    // a list adds nothing.
    const Case cases[] = {
        {"same head on two peers",
         {{"127.0.0.1:1", std::vector<json>{repo("tools", "o2", head_refs(A), {{"clone_url", "u2"}})}},
          {"127.0.0.1:2", std::vector<json>{repo(" tools ", " o1 ", head_refs(A), {{"description", " d "}})}}},
         json::parse(R"([{"name": "tools", "owner": "o2", "clone_url": "u2", "owners": ["o1", "o2"],
            "clone_urls": ["u2"], "seen_on": ["127.0.0.1:1", "127.0.0.1:2"], "seeders": 2, "copies": 2,
            "description": "d", "history_id": ")" + HA + R"(", "head_sha": ")" + A + R"(", "ref_count": 1}])")},
        {"one endpoint listed twice",
         {{"[::1]:7", std::vector<json>{repo("tools", "o1", head_refs(A))}},
          {"[::1]:7", std::vector<json>{repo("tools", "o1", head_refs(A))}}},
         json::parse(R"([{"name": "tools", "owner": "o1", "clone_url": "", "owners": ["o1"], "clone_urls": [],
            "seen_on": ["[::1]:7"], "seeders": 1, "copies": 2, "description": "", "history_id": ")" + HA +
                     R"(", "head_sha": ")" + A + R"(", "ref_count": 1}])")},
        {"without history: by owner and name; a given history id and head win, trimmed",
         {{"h:1", std::vector<json>{repo("lib", "o1"), repo("lib", "o2")}},
          {"", std::vector<json>{repo("lib", "o1", head_refs(A), {{"history_id", " given "}, {"head_sha", "\tfff "}})}},
          {"h:3", std::nullopt}},
         json::parse(R"([
            {"name": "lib", "owner": "o1", "clone_url": "", "owners": ["o1"], "clone_urls": [], "seen_on": ["h:1"],
             "seeders": 1, "copies": 1, "description": "", "history_id": "", "head_sha": "", "ref_count": 0},
            {"name": "lib", "owner": "o2", "clone_url": "", "owners": ["o2"], "clone_urls": [], "seen_on": ["h:1"],
             "seeders": 1, "copies": 1, "description": "", "history_id": "", "head_sha": "", "ref_count": 0},
            {"name": "lib", "owner": "o1", "clone_url": "", "owners": ["o1"], "clone_urls": [], "seen_on": [],
             "seeders": 0, "copies": 1, "description": "", "history_id": "given", "head_sha": "fff", "ref_count": 1}
            ])")},
        {"tags only: history over the kept refs; values without name or owner dropped",
         {{"h:1", std::vector<json>{repo("t", "o", json::parse(R"([{"sha": ")" + B + R"(", "ref": "refs/tags/v1"}])")),
                                    json(3), json("x"), repo(" ", "o"), repo("n", ""), json{{"name", "n"}}}}},
         json::parse(R"([{"name": "t", "owner": "o", "clone_url": "", "owners": ["o"], "clone_urls": [],
            "seen_on": ["h:1"], "seeders": 1, "copies": 1, "description": "", "history_id": ")" + HT +
                     R"(", "head_sha": "", "ref_count": 1}])")},
    };
    // Whole arrays are compared, so the order of the rows and any unexpected field count too.
    for (const auto& c : cases) EXPECT_EQ(json(merge_network_repos(c.input)), c.want) << c.what;
}

TEST(NetworkRepos, OrdersBySeedersThenNameThenHistoryThenOwner) {
    // "zeta" is on two peers and comes first despite its name; the other rows have one seeder
    // each. The capital É has the smaller bytes, so a comparison without lower-casing would put it
    // before é; the expected order is the reverse.
    Input input = {
        {"h:1", std::vector<json>{repo("zeta", "o", head_refs(A)), repo("\xC3\x89mile", "o", head_refs(B)),
                                  repo("\xC3\xA9mile", "o", head_refs(A)), repo("Beta", "p"), repo("beta", "o"),
                                  repo("gamma", "o", head_refs(B))}},
        {"h:2", std::vector<json>{repo("zeta", "o", head_refs(A))}},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& row : merge_network_repos(input)) got.emplace_back(row["name"], row["owner"]);
    // "Émile" and "émile" lower-case alike, so their history ids decide (HA < HB); "Beta" and
    // "beta" have none, so their owners do.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"zeta", "o"}, {"beta", "o"}, {"Beta", "p"}, {"gamma", "o"}, {"\xC3\xA9mile", "o"}, {"\xC3\x89mile", "o"}};
    EXPECT_EQ(got, want);
    // The expected order of the two names rests on this relation between the hashes.
    ASSERT_LT(HA, HB);
}

TEST(NetworkRepos, BrowseCacheKey) {
    // sha256("owner\0repo\0" + A + "\0HEAD\0"), computed with Python's hashlib.
    EXPECT_EQ(browse_cache_key("owner", "repo", A, "HEAD"),
              "317233c9dcd304e02d01d9078599388b50d7995089189c35a682d9f7dcd341ee");
}
