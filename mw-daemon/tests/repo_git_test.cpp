// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "routes/repos_git.hpp"
#include "node/workflow_start.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "../../mw-transport/tests/transport_git_fixture.hpp"
#include "services/repo_work.hpp"

using namespace marrowfen::api;
using mw_test::quote;
using mw_test::sh;
using mw_test::trimmed;
using nlohmann::json;

namespace {

struct Case {
    std::string in;
    std::optional<std::string> out;  // nothing: refused with 400
};

template <class F, size_t N>
void check_table(F check, const Case (&cases)[N]) {
    for (const auto& c : cases) {
        auto r = check(c.in);
        if (c.out) {
            ASSERT_TRUE(r.has_value()) << c.in;
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error(), 400);
        }
    }
}

}  // namespace

TEST(ValidateRepoRef, Table) {
    Case cases[] = {
        {"  refs/heads/main \t", "refs/heads/main"},
        {"HEAD", "HEAD"},
        {"v1.2.3", "v1.2.3"},
        {"refs/heads/release.1", "refs/heads/release.1"},
        {std::string(40, 'a'), std::string(40, 'a')},
        {std::string(255, 'x'), std::string(255, 'x')},
        {std::string(256, 'x'), std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-main", std::nullopt},
        {"--upload-pack=x", std::nullopt},
        {"/main", std::nullopt},
        {"main/", std::nullopt},
        {"main.lock", std::nullopt},
        {"a..b", std::nullopt},
        {"a//b", std::nullopt},
        {"main@{1}", std::nullopt},
        {"a b", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\xc2\xa0" "b", std::nullopt},
        {"a\xe3\x80\x80" "b", std::nullopt},
        {"a\xc2\x85" "b", std::nullopt},
        {"a:b", std::nullopt},
        {"HEAD~1", std::nullopt},
        {"HEAD^", std::nullopt},
        {"a?", std::nullopt},
        {"a*", std::nullopt},
        {"a[0]", std::nullopt},
        {"a\\b", std::nullopt},
        {"refs/./main", std::nullopt},
        {"./main", std::nullopt},
        {"main/.", std::nullopt},
        {"a\x7f", std::nullopt},
        {"bad\xff", std::nullopt},
    };
    check_table(validate_repo_ref, cases);
}

TEST(ValidateRepoBrowsePath, Table) {
    Case cases[] = {
        {"", ""},
        {"  ", ""},
        {"src/main.c", "src/main.c"},
        {" my file.txt ", "my file.txt"},
        {std::string(1024, 'p'), std::string(1024, 'p')},
        {std::string(1025, 'p'), std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"src/", std::nullopt},
        {"a//b", std::nullopt},
        {"./a", std::nullopt},
        {"a/../../b", std::nullopt},
        {"..", std::nullopt},
        {"a\\b", std::nullopt},
        {"a\nb", std::nullopt},
        {"a\xc2\x9f", std::nullopt},
    };
    check_table(validate_repo_browse_path, cases);
}

TEST(BrowseRef, BlankMeansHead) {
    EXPECT_EQ(browse_ref(std::nullopt).value(), "HEAD");
    EXPECT_EQ(browse_ref("   ").value(), "HEAD");
    EXPECT_EQ(browse_ref(" main ").value(), "main");
    EXPECT_EQ(browse_ref("-x").error(), 400);
}

namespace {

void write(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// A repository with directories, files of edge sizes, a submodule entry and an annotated tag.
struct BrowseRepo : ::testing::Test {
    mw_test::TempDir tmp;
    std::filesystem::path repo;
    std::string head;
    void SetUp() override {
        repo = tmp.path() / "r";
        std::string d = quote(repo.string());
        sh("git init -q -b main " + d);
        write(repo / "B.txt", "upper\n");
        write(repo / "a.txt", "lower\n");
        write(repo / "src" / "lib" / "x.c", "int x;\n");
        write(repo / "src" / "y.c", "int y;\n");
        write(repo / "docs" / "guide.md", "# guide\n");
        std::string zero8191(8192, 'z');
        zero8191[8191] = '\0';
        write(repo / "bin" / "zero8191", zero8191);
        std::string zero8192(8193, 'z');
        zero8192[8192] = '\0';
        write(repo / "bin" / "zero8192", zero8192);  // a NUL past the scan is still valid UTF-8
        write(repo / "bin" / "zero8192bad", zero8192 + "\xff");
        write(repo / "bin" / "latin1", "caf\xe9\n");
        write(repo / "big" / "exact512k", std::string(512 * 1024, 't'));
        write(repo / "big" / "over512k", std::string(512 * 1024 - 1, 't') + "\xc3\xa9");
        write(repo / "big" / "exact2m", std::string(2 * 1024 * 1024, 'm'));
        write(repo / "big" / "over2m", std::string(2 * 1024 * 1024 + 1, 'm'));
        sh("cd " + d + " && git add . && git commit -q -m first && git tag -a v1.0 -m tagged && "
           "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),zsub && git commit -q -m sub");
        head = trimmed(sh("git -C " + d + " rev-parse HEAD"));
    }
};

std::vector<std::string> names(const json& tree) {
    std::vector<std::string> out;
    for (const auto& e : tree["entries"]) out.push_back(e["name"]);
    return out;
}


TEST_F(BrowseRepo, RootListingSortsTreesThenBlobsThenOthers) {
    auto t = repo_tree(repo, "HEAD", "");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)["commit"], head);
    EXPECT_EQ((*t)["path"], "");
    EXPECT_TRUE((*t)["parent"].is_null());
    EXPECT_EQ((*t)["ref"], "HEAD");
    EXPECT_EQ(names(*t), (std::vector<std::string>{"big", "bin", "docs", "src", "B.txt", "a.txt", "zsub"}));
    const json& b = (*t)["entries"][4];
    EXPECT_EQ(b.dump(), json({{"mode", "100644"}, {"name", "B.txt"}, {"oid", trimmed(sh("git -C " + quote(repo.string()) + " rev-parse HEAD:B.txt"))},
                              {"path", "B.txt"}, {"size", 6}, {"type", "blob"}}).dump());
    EXPECT_EQ((*t)["entries"][0]["size"], 0);
    EXPECT_EQ((*t)["entries"][6]["type"], "commit");
    EXPECT_EQ(t->dump().substr(0, 10), "{\"commit\":");
}

TEST_F(BrowseRepo, NestedListingsAndParents) {
    auto top = repo_tree(repo, "main", "src");
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ((*top)["parent"], "");
    EXPECT_EQ(names(*top), (std::vector<std::string>{"lib", "y.c"}));
    EXPECT_EQ((*top)["entries"][1]["path"], "src/y.c");
    auto two = repo_tree(repo, "main", "src/lib");
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ((*two)["parent"], "src");
    auto none = repo_tree(repo, "main", "nowhere");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE((*none)["entries"].empty());
}

TEST_F(BrowseRepo, Failures) {
    EXPECT_EQ(repo_tree(repo, "nope", "").error(), 404);
    EXPECT_EQ(repo_tree(repo, "-x", "").error(), 400);
    EXPECT_EQ(repo_tree(repo, "main", "../..").error(), 400);
    EXPECT_EQ(repo_tree(repo, "main", "/etc").error(), 400);
    EXPECT_EQ(repo_file(repo, "main", "").error(), 400);
    EXPECT_EQ(repo_file(repo, "main", "src").error(), 400);
    EXPECT_EQ(repo_file(repo, "main", "missing.txt").error(), 404);
    EXPECT_EQ(repo_file(repo, "main", "src/../a.txt").error(), 400);
    // An option smuggled as a ref never reaches git as one.
    EXPECT_EQ(resolve_repo_commit(repo, "--output=/tmp/x").error(), 400);
    EXPECT_EQ(resolve_repo_commit(tmp.path() / "gone", "main").error(), 500);
}

TEST_F(BrowseRepo, AnnotatedTagResolvesToItsCommit) {
    std::string first = trimmed(sh("git -C " + quote(repo.string()) + " rev-parse HEAD~1"));
    EXPECT_EQ(resolve_repo_commit(repo, "v1.0").value(), first);
    EXPECT_EQ(resolve_repo_commit(repo, " refs/heads/main ").value(), head);
    // An abbreviated commit id names the commit; a tree's id names none.
    EXPECT_EQ(resolve_repo_commit(repo, head.substr(0, 10)).value(), head);
    std::string tree = trimmed(sh("git -C " + quote(repo.string()) + " rev-parse HEAD^{tree}"));
    EXPECT_EQ(resolve_repo_commit(repo, tree).error(), 404);
}

TEST_F(BrowseRepo, FileContentAndFlags) {
    struct Case {
        std::string path;
        bool binary, truncated, too_large;
        size_t content_len;
    } cases[] = {
        {"a.txt", false, false, false, 6},
        {"bin/zero8191", true, false, false, 0},
        {"bin/zero8192", false, false, false, 8193},
        {"bin/zero8192bad", true, false, false, 0},
        {"bin/latin1", true, false, false, 0},
        {"big/exact512k", false, false, false, 512 * 1024},
        // The cut falls inside the last two-byte character: one U+FFFD in its place.
        {"big/over512k", false, true, false, 512 * 1024 - 1 + 3},
        {"big/exact2m", false, true, false, 512 * 1024},
        {"big/over2m", true, true, true, 0},
    };
    for (const auto& c : cases) {
        auto f = repo_file(repo, "HEAD", c.path);
        ASSERT_TRUE(f.has_value()) << c.path;
        EXPECT_EQ((*f)["binary"], c.binary) << c.path;
        EXPECT_EQ((*f)["truncated"], c.truncated) << c.path;
        EXPECT_EQ((*f)["too_large"], c.too_large) << c.path;
        EXPECT_EQ((*f)["content"].get<std::string>().size(), c.content_len) << c.path;
        EXPECT_EQ((*f)["path"], c.path);
        EXPECT_EQ((*f)["commit"], head);
    }
    auto a = repo_file(repo, "HEAD", "a.txt").value();
    EXPECT_EQ(a["content"], "lower\n");
    EXPECT_EQ(a["size"], 6);
    EXPECT_EQ(repo_file(repo, "HEAD", "big/over2m").value()["size"], 2 * 1024 * 1024 + 1);
}

TEST_F(BrowseRepo, CachedListingsMatchAndTheRefStillMoves) {
    FixedGitCache cache(1 << 20, 64);
    const std::string d = quote(repo.string());
    for (std::string_view path : {"", "src", "src/lib"}) {
        auto plain = repo_tree(repo, "main", path).value().dump();
        EXPECT_EQ(repo_tree(repo, "main", path, &cache).value().dump(), plain) << path;  // filled
        EXPECT_EQ(repo_tree(repo, "main", path, &cache).value().dump(), plain) << path;  // from the cache
    }
    auto file = repo_file(repo, "HEAD", "src/y.c").value().dump();
    EXPECT_EQ(repo_file(repo, "HEAD", "src/y.c", &cache).value().dump(), file);
    EXPECT_EQ(repo_file(repo, "HEAD", "src/y.c", &cache).value().dump(), file);
    EXPECT_EQ(cache.entries(), 5u);  // three listings, one file entry, one blob

    // A new commit on the branch: the branch is resolved again, the old commit keeps its listing.
    sh("cd " + d + " && echo new > src/new.c && git add src/new.c && git commit -q -m more");
    auto moved = repo_tree(repo, "main", "src", &cache).value();
    EXPECT_NE(moved["commit"], head);
    EXPECT_EQ(names(moved), (std::vector<std::string>{"lib", "new.c", "y.c"}));
    EXPECT_EQ(names(repo_tree(repo, head, "src", &cache).value()), (std::vector<std::string>{"lib", "y.c"}));
    // Failures are not kept.
    EXPECT_EQ(repo_tree(repo, "nope", "", &cache).error(), 404);
    EXPECT_EQ(cache.entries(), 6u);
}

// The kept answers are the views' own with the name, and a new commit is never hidden by them.
TEST_F(BrowseRepo, KeptAnswersAreTheViewsAndFollowTheRef) {
    FixedGitCache cache(1 << 20, 64);
    struct Read {
        BrowseView view;
        std::string ref, path;
    };
    const Read reads[] = {{BrowseView::Tree, "main", ""},      {BrowseView::Tree, "main", "src"},
                          {BrowseView::Tree, "v1.0", "src"},   {BrowseView::File, "HEAD", "src/y.c"},
                          {BrowseView::File, "main", "a.txt"}, {BrowseView::File, "HEAD", "bin/latin1"}};
    auto plain = [&](const Read& r, std::string_view name) {
        auto j = (r.view == BrowseView::Tree ? repo_tree(repo, r.ref, r.path) : repo_file(repo, r.ref, r.path)).value();
        j["repo"] = name;
        return j.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    for (const auto& r : reads)
        for (std::string_view name : {"one", "two"})
            for (int i = 0; i < 2; ++i)  // filled, then from the cache
                EXPECT_EQ(*browse_answer(r.view, repo, r.ref, r.path, name, &cache).value(), plain(r, name)) << r.path;

    EXPECT_EQ(browse_answer(BrowseView::File, repo, "HEAD", "", "one", &cache).error(), 400);
    EXPECT_EQ(browse_answer(BrowseView::File, repo, "HEAD", "src", "one", &cache).error(), 400);
    EXPECT_EQ(browse_answer(BrowseView::Tree, repo, "nope", "", "one", &cache).error(), 404);
    EXPECT_EQ(browse_answer(BrowseView::Tree, repo, "main", "../x", "one", &cache).error(), 400);

    const std::string d = quote(repo.string());
    sh("cd " + d + " && echo changed > src/y.c && git commit -q -am more");
    const std::string moved = trimmed(sh("git -C " + d + " rev-parse HEAD"));
    auto tree = json::parse(*browse_answer(BrowseView::Tree, repo, "main", "src", "one", &cache).value());
    EXPECT_EQ(tree["commit"], moved);
    EXPECT_EQ(tree["entries"][1]["oid"], trimmed(sh("git -C " + d + " rev-parse HEAD:src/y.c")));
    auto file = json::parse(*browse_answer(BrowseView::File, repo, "HEAD", "src/y.c", "one", &cache).value());
    EXPECT_EQ(file["commit"], moved);
    EXPECT_EQ(file["content"], "changed\n");
    // The tag still names the old commit, and its kept answer.
    EXPECT_EQ(*browse_answer(BrowseView::Tree, repo, "v1.0", "src", "one", &cache).value(), plain(reads[2], "one"));
}

TEST(FixedGitCache, BoundsAndLeastRecentlyUsedFirst) {
    FixedGitCache cache(800, 3);
    cache.put("a", std::string(10, 'a'));
    cache.put("b", std::string(10, 'b'));
    cache.put("c", std::string(10, 'c'));
    ASSERT_TRUE(cache.get("a"));  // now the most recent
    cache.put("d", std::string(10, 'd'));
    EXPECT_FALSE(cache.get("b"));  // the least recently used went
    EXPECT_EQ(*cache.get("a"), std::string(10, 'a'));
    EXPECT_EQ(cache.entries(), 3u);
    EXPECT_EQ(cache.bytes(), 3u * 11);
    // Past an eighth of the byte bound a value is not kept; bytes bound the rest.
    cache.put("big", std::string(100, 'x'));
    EXPECT_FALSE(cache.get("big"));
    FixedGitCache bytes(800, 100);
    for (int i = 0; i < 10; ++i) bytes.put("k" + std::to_string(i), std::string(98, 'v'));
    EXPECT_EQ(bytes.entries(), 8u);  // 8 x 100 bytes
    EXPECT_FALSE(bytes.get("k0"));
    EXPECT_TRUE(bytes.get("k9"));
}

TEST_F(BrowseRepo, BranchShaOf) {
    EXPECT_EQ(branch_sha_of(repo, "main"), head);
    EXPECT_EQ(branch_sha_of(repo, "-h"), "HEAD");
    // git echoes an unknown name on standard output.
    EXPECT_EQ(branch_sha_of(repo, "nosuch"), "nosuch");
    EXPECT_EQ(branch_sha_of(tmp.path() / "gone", "main"), "HEAD");
}

TEST(NormalizeRefPair, Cases) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(normalize_ref_pair("refs/heads/x", "ABCDEF1"), (P{"abcdef1", "refs/heads/x"}));
    EXPECT_EQ(normalize_ref_pair("  abcdef12  ", "HEAD"), (P{"abcdef12", "HEAD"}));
    EXPECT_FALSE(normalize_ref_pair(std::string(40, '0'), "HEAD"));
    EXPECT_FALSE(normalize_ref_pair("abcdef", "HEAD"));
    EXPECT_FALSE(normalize_ref_pair("abcdef12", "main"));
    EXPECT_FALSE(normalize_ref_pair("abcdef12", "refs"));
}

// Expected history ids computed with Python's hashlib.
TEST(HistoryDetails, HeadDecidesTheId) {
    std::string a(40, 'a'), b(40, 'b');
    auto d = history_details_from_refs({{a, "HEAD"}, {a, "refs/heads/main"}, {b, "refs/tags/v1"}});
    EXPECT_EQ(d.head_sha, a);
    EXPECT_EQ(d.history_id, "99b36219358d8868dd4240bfb7641c0dcf2b915e2884a27337560648096a7b16");
    auto other = history_details_from_refs({{"refs/heads/other", a}, {"HEAD", a}});
    EXPECT_EQ(other.history_id, d.history_id);
    ASSERT_EQ(d.refs.size(), 2u);
    EXPECT_EQ(d.refs[0].second, "refs/heads/main");
}

TEST(HistoryDetails, WithoutHeadTheRefsDecide) {
    std::string b(40, 'b'), c(40, 'c'), d(40, 'd');
    std::vector<std::pair<std::string, std::string>> two = {{c, "refs/heads/feature"}, {b, "refs/heads/dev"}};
    auto x = history_details_from_refs(two);
    EXPECT_FALSE(x.head_sha);
    EXPECT_EQ(x.history_id, "7e2a173e009de0fe9710b13a9a0679b5169512f12b5d7a718da3c8bdbd5fd2e6");
    two.push_back({"refs/tags/v1", d});
    two.push_back({"refs/tags/v1", d});
    two.push_back({"refs/remotes/origin/main", d});
    auto y = history_details_from_refs(two);
    EXPECT_EQ(y.history_id, "a8a41fb9b3dfe11f45c035c2d9c10ed02d8bf32dc3481aed75bb917936639259");
    EXPECT_EQ(y.refs.size(), 3u);
}

TEST(HistoryDetails, EdgeCases) {
    std::string a(40, 'a'), b(40, 'b');
    auto empty = history_details_from_refs({});
    EXPECT_FALSE(empty.history_id || empty.head_sha);
    auto head_only = history_details_from_refs({{a, "HEAD"}});
    EXPECT_EQ(head_only.head_sha, a);
    EXPECT_FALSE(head_only.history_id);
    auto main_wins = history_details_from_refs({{b, "refs/heads/master"}, {a, "refs/heads/trunk"}, {b, "refs/heads/main"}});
    EXPECT_EQ(main_wins.head_sha, b);
    auto single = history_details_from_refs({{a, "refs/heads/dev"}, {b, "refs/tags/t"}});
    EXPECT_EQ(single.head_sha, a);
    auto remotes = history_details_from_refs({{a, "refs/remotes/origin/main"}});
    EXPECT_FALSE(remotes.head_sha || remotes.history_id);
    EXPECT_TRUE(remotes.refs.empty());
}

}  // namespace
#pragma GCC diagnostic pop
