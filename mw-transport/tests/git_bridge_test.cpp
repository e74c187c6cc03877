#include "mw_transport/git_bridge.hpp"

#include <gtest/gtest.h>

#include "transport_git_fixture.hpp"
#include "mw_transport/bundle.hpp"

using mw_test::quote;
using mw_test::sh;
using mw_test::trimmed;
namespace gb = mw_transport::git_bridge;

TEST(ListRefs, HeadFirstThenBranchesAndTags) {
    mw_test::TempDir tmp;
    auto repo = mw_test::make_repo(tmp.path() / "r");
    std::string d = quote(repo.string());
    sh("git -C " + d + " tag v1.0 && git -C " + d + " branch feature/x");
    std::string head = trimmed(sh("git -C " + d + " rev-parse HEAD"));

    auto refs = gb::list_refs(repo);
    ASSERT_TRUE(refs.has_value());
    using P = std::pair<std::string, std::string>;
    std::vector<P> want = {{head, "HEAD"}, {head, "refs/heads/feature/x"}, {head, "refs/heads/main"}, {head, "refs/tags/v1.0"}};
    EXPECT_EQ(*refs, want);
}

TEST(ListRefs, EmptyOrNonRepositoryFoldersGiveNothing) {
    mw_test::TempDir tmp;
    sh("git init -q " + quote((tmp.path() / "empty").string()));
    std::filesystem::create_directories(tmp.path() / "plain");
    for (auto dir : {tmp.path() / "empty", tmp.path() / "plain"}) {
        auto refs = gb::list_refs(dir);
        ASSERT_TRUE(refs.has_value()) << dir;
        EXPECT_TRUE(refs->empty()) << dir;
    }
}

TEST(ListRefs, MissingFolderIsAnError) {
    mw_test::TempDir tmp;
    auto refs = gb::list_refs(tmp.path() / "gone");
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(refs.error().message, "failed to run git show-ref");
    ASSERT_EQ(refs.error().causes.size(), 1u);
}

TEST(ListRefs, ParsingKeepsTheRestOfTheLine) {
    auto refs = gb::parse_show_ref("a b c\r\nnospace\nd \n\xff e\n");
    using P = std::pair<std::string, std::string>;
    std::vector<P> want = {{"a", "b c"}, {"d", ""}, {"\xEF\xBF\xBD", "e"}};
    EXPECT_EQ(refs, want);
}

TEST(CreateBundle, GitVerifiesTheBundle) {
    mw_test::TempDir tmp;
    auto repo = mw_test::make_repo(tmp.path() / "r");
    auto out = tmp.path() / "all.bundle";
    ASSERT_TRUE(mw_transport::bundle::create_bundle(repo, out).has_value());
    std::string listed = sh("git -C " + quote(repo.string()) + " bundle verify " + quote(out.string()) +
                            " 2>/dev/null; git bundle list-heads " + quote(out.string()));
    EXPECT_NE(listed.find("refs/heads/main"), std::string::npos) << listed;
}

TEST(CreateBundle, RepositoryWithoutRefsFails) {
    mw_test::TempDir tmp;
    sh("git init -q " + quote((tmp.path() / "empty").string()));
    auto r = mw_transport::bundle::create_bundle(tmp.path() / "empty", tmp.path() / "x.bundle");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "git bundle create failed with status exit status: 128");

    auto gone = mw_transport::bundle::create_bundle(tmp.path() / "gone", tmp.path() / "y.bundle");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message, "failed to run git bundle create");
}
