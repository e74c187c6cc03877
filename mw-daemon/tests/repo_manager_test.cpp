// Repository announcements from real git repositories in temporary folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/repo_manager.hpp"
#include "mw_core/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using marrowfen::repo_manager::RepoManager;

struct ManagerTempDir {
    fs::path path;
    ManagerTempDir() {
        path = fs::temp_directory_path() / ("mw-repo-manager-" + mw_core::crypto::random_alphanumeric(10));
        fs::create_directories(path);
    }
    ~ManagerTempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string sh(const std::string& cmd) {
    std::string full = "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t "
                       "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t; " + cmd;
    std::string out;
    FILE* p = ::popen(full.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

mw_core::config::RepoConfig entry(const std::string& name, const fs::path& path) {
    mw_core::config::RepoConfig r;
    r.name = name;
    r.path = path;
    return r;
}

class RepoManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("HOME", home.path.c_str(), 1); ::unsetenv("XDG_CONFIG_HOME"); }
    ManagerTempDir home;
    ManagerTempDir work;
    mw_core::Identity id = mw_core::Identity::generate();
    RepoManager manager{work.path};
};

TEST_F(RepoManagerTest, BranchAndHeadOfARepositoryWithCommits) {
    auto dir = work.path / "proj";
    sh("git init -q -b develop " + dir.string() + " && cd " + dir.string() +
       " && echo a > a && git add a && git commit -q -m one");
    auto head = sh("cd " + dir.string() + " && git rev-parse HEAD");
    ASSERT_EQ(head.size(), 40u);
    auto r = entry("proj", dir);
    r.description = "a project";
    // The entry's owner names another peer: the announcement still carries this node's key.
    r.owner = mw_core::Identity::generate().peer_id();
    auto a = manager.make_announcement(id, r);
    EXPECT_EQ(a.owner, id.peer_id());
    EXPECT_EQ(a.name, "proj");
    EXPECT_EQ(a.description, "a project");
    EXPECT_EQ(a.default_branch, "develop");
    EXPECT_EQ(a.head, head);
    EXPECT_EQ(a.signature.size(), 64u);
    EXPECT_TRUE(a.verify());
    EXPECT_FALSE(a.display_name);
}

TEST_F(RepoManagerTest, FallbacksForMissingEmptyAndDetached) {
    auto empty = work.path / "empty";
    sh("git init -q -b trunk " + empty.string());
    auto detached = work.path / "detached";
    sh("git init -q " + detached.string() + " && cd " + detached.string() +
       " && echo a > a && git add a && git commit -q -m one && git checkout -q --detach");
    auto detached_head = sh("cd " + detached.string() + " && git rev-parse HEAD");
    auto plain = work.path / "plain";
    fs::create_directories(plain);
    struct Case {
        fs::path path;
        std::string branch;
        std::string head;
    };
    for (const auto& c : std::vector<Case>{{work.path / "missing", "main", "0000000"},
                                           {plain, "main", "0000000"},
                                           {empty, "trunk", "0000000"},
                                           {detached, "main", detached_head}}) {
        auto a = manager.make_announcement(id, entry("r", c.path));
        EXPECT_EQ(a.default_branch, c.branch) << c.path;
        EXPECT_EQ(a.head, c.head) << c.path;
        EXPECT_EQ(a.description, "");
        EXPECT_TRUE(a.verify());
    }
}

TEST_F(RepoManagerTest, DisplayNameOutsideTheSignature) {
    ASSERT_TRUE(mw_core::identity::save_display_name("alice"));
    auto a = manager.make_announcement(id, entry("x", work.path / "none"));
    ASSERT_TRUE(a.display_name);
    EXPECT_EQ(*a.display_name, "alice");
    a.display_name = "mallory";
    EXPECT_TRUE(a.verify());
}

}  // namespace
