#include "mw_transport/bundle_stream.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mw_transport/git_bridge.hpp"
#include "transport_git_fixture.hpp"

namespace asio = boost::asio;
using mw_test::quote;
using mw_test::sh;
using mw_transport::bundle::BundleStream;
using namespace std::chrono_literals;

namespace {

struct Read {
    std::string bytes;
    size_t pieces = 0;
    std::optional<std::string> error;
    bool given_refs = false;
};

// Reads the stream to its end or its first error, at most `limit` pieces; with `refs`, the
// stream writes its header from them.
Read read_all(const std::filesystem::path& repo, std::chrono::milliseconds idle, size_t limit = SIZE_MAX,
              const std::optional<mw_transport::bundle::RefPairs>& refs = std::nullopt) {
    asio::io_context io;
    Read out;
    auto run = [&]() -> asio::awaitable<void> {
        auto s = refs ? BundleStream::start(io.get_executor(), repo, *refs, idle)
                      : BundleStream::start(io.get_executor(), repo, idle);
        if (!s) {
            out.error = s.error().message;
            co_return;
        }
        out.given_refs = (*s)->holds_given_refs();
        while (out.pieces < limit) {
            auto piece = co_await (*s)->next();
            if (!piece) {
                out.error = piece.error().message;
                co_return;
            }
            if (!*piece) co_return;
            out.bytes += **piece;
            ++out.pieces;
        }
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run_for(30s);
    return out;
}

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// PATH with a folder in front, for one test.
struct PathFront {
    std::string saved;
    explicit PathFront(const std::filesystem::path& dir) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    }
    ~PathFront() { ::setenv("PATH", saved.c_str(), 1); }
};

}  // namespace

// The bytes are those git writes into a bundle file, in several pieces for a larger pack.
TEST(BundleStream, GivesWhatGitBundleCreateWrites) {
    mw_test::TempDir tmp;
    auto repo = mw_test::make_repo(tmp.path() / "r");
    std::string d = quote(repo.string());
    sh("git -C " + d + " config pack.threads 1 && head -c 3000000 /dev/urandom > " + d + "/big && git -C " + d +
       " add big && git -C " + d + " commit -q -m big && git -C " + d + " tag v1");
    auto want_file = tmp.path() / "want.bundle";
    sh("git -C " + d + " bundle create " + quote(want_file.string()) + " --all 2>/dev/null");
    auto got = read_all(repo, 10s);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_FALSE(got.given_refs);
    EXPECT_GT(got.pieces, 1u);
    EXPECT_EQ(got.bytes.size(), std::filesystem::file_size(want_file));
    EXPECT_TRUE(got.bytes == file_text(want_file));
}

// Given the refs as listed, the header is written here and only the pack comes from git: the
// bundle is still byte for byte what "git bundle create --all" writes, HEAD last.
TEST(BundleStream, GivenRefsGivesWhatGitBundleCreateWrites) {
    mw_test::TempDir tmp;
    auto repo = mw_test::make_repo(tmp.path() / "r");
    std::string d = quote(repo.string());
    sh("git -C " + d + " config pack.threads 1 && head -c 3000000 /dev/urandom > " + d + "/big && git -C " + d +
       " add big && git -C " + d + " commit -q -m big && git -C " + d + " tag -a -m release v1 && git -C " + d +
       " branch side HEAD~1 && git -C " + d + " tag light HEAD~1");
    auto want_file = tmp.path() / "want.bundle";
    sh("git -C " + d + " bundle create " + quote(want_file.string()) + " --all 2>/dev/null");
    auto refs = mw_transport::git_bridge::list_refs(repo);
    ASSERT_TRUE(refs.has_value());
    ASSERT_EQ(refs->front().second, "HEAD");
    auto got = read_all(repo, 10s, SIZE_MAX, *refs);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_TRUE(got.given_refs);
    EXPECT_GT(got.pieces, 1u);
    EXPECT_EQ(got.bytes.size(), std::filesystem::file_size(want_file));
    EXPECT_TRUE(got.bytes == file_text(want_file));
    // git's own reading of what came.
    auto file = tmp.path() / "got.bundle";
    { std::ofstream(file, std::ios::binary) << got.bytes; }
    sh("git -C " + d + " bundle verify " + quote(file.string()) + " >/dev/null 2>&1");
}

// The header stands for refs whose objects git must find: a missing one fails the first read,
// before any byte could have been sent.
TEST(BundleStream, GivenRefsWithoutTheirObjectsFailBeforeAnyByte) {
    mw_test::TempDir tmp;
    auto repo = mw_test::make_repo(tmp.path() / "r");
    auto got = read_all(repo, 10s, SIZE_MAX,
                        mw_transport::bundle::RefPairs{{std::string(40, 'a'), "refs/heads/main"}});
    ASSERT_TRUE(got.error);
    EXPECT_EQ(*got.error, "git bundle create failed with status exit status: 128");
    EXPECT_EQ(got.bytes, "");
}

TEST(BundleStream, HeaderOnlyForRefsItCanCarry) {
    const std::string a(40, 'a'), b(40, 'b');
    struct Case {
        const char* what;
        mw_transport::bundle::RefPairs refs;
        std::optional<std::string> header;
    };
    const Case cases[] = {
        {"HEAD goes last", {{a, "HEAD"}, {a, "refs/heads/main"}, {b, "refs/tags/v1"}},
         "# v2 git bundle\n" + a + " refs/heads/main\n" + b + " refs/tags/v1\n" + a + " HEAD\n\n"},
        {"no refs", {}, std::nullopt},
        {"a blank in a name", {{a, "refs/heads/a b"}}, std::nullopt},
        {"a line break in a name", {{a, "refs/heads/a\nb"}}, std::nullopt},
        {"a replaced byte in a name", {{a, "refs/heads/\xEF\xBF\xBD"}}, std::nullopt},
        {"a sha-256 id", {{std::string(64, 'a'), "refs/heads/main"}}, std::nullopt},
        {"upper-case digits", {{std::string(40, 'A'), "refs/heads/main"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(BundleStream::header_for(c.refs), c.header) << c.what;
}

TEST(BundleStream, RepositoryWithoutRefsIsAnError) {
    mw_test::TempDir tmp;
    sh("git init -q " + quote((tmp.path() / "empty").string()));
    auto got = read_all(tmp.path() / "empty", 10s);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(*got.error, "git bundle create failed with status exit status: 128");
    auto gone = read_all(tmp.path() / "gone", 10s);
    ASSERT_TRUE(gone.error);
    EXPECT_EQ(*gone.error, "failed to run git bundle create");
}

// A git that writes its header and then nothing is stopped at the idle time; a stream dropped
// part-way kills its git.
TEST(BundleStream, QuietGitIsStoppedAndADroppedStreamKillsIt) {
    mw_test::TempDir tmp;
    auto bin = tmp.path() / "bin";
    std::filesystem::create_directories(bin);
    auto pid_file = tmp.path() / "pid";
    {
        std::ofstream f(bin / "git");
        f << "#!/bin/sh\necho $$ > " << quote(pid_file.string()) << "\nprintf '# v2 git bundle\\n'\nexec sleep 30\n";
    }
    std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
    auto repo = mw_test::make_repo(tmp.path() / "r");
    PathFront front(bin);
    auto pid_of = [&] { return std::stoi(mw_test::trimmed(file_text(pid_file))); };
    auto ends_soon = [](int pid) {
        for (int i = 0; i < 100; ++i) {
            if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };

    auto start = std::chrono::steady_clock::now();
    auto quiet = read_all(repo, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(quiet.bytes, "# v2 git bundle\n");
    ASSERT_TRUE(quiet.error);
    EXPECT_EQ(*quiet.error, "git bundle create timed out");
    EXPECT_TRUE(ends_soon(pid_of()));

    std::filesystem::remove(pid_file);
    auto dropped = read_all(repo, 10s, 1);
    EXPECT_FALSE(dropped.error);
    EXPECT_EQ(dropped.bytes, "# v2 git bundle\n");
    EXPECT_TRUE(ends_soon(pid_of()));
}

namespace {

// Reads a stream of a bundle for a receiver that holds `haves`.
Read read_thin(const std::filesystem::path& repo, const mw_transport::bundle::RefPairs& refs,
               const std::vector<std::string>& haves, const std::string& prerequisites) {
    asio::io_context io;
    Read out;
    auto run = [&]() -> asio::awaitable<void> {
        auto s = BundleStream::start(io.get_executor(), repo, refs, haves, prerequisites, 10s);
        if (!s) {
            out.error = s.error().message;
            co_return;
        }
        for (;;) {
            auto piece = co_await (*s)->next();
            if (!piece) {
                out.error = piece.error().message;
                co_return;
            }
            if (!*piece) co_return;
            out.bytes += **piece;
        }
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run_for(30s);
    return out;
}

}  // namespace

// Of what a fetcher says it holds, only this repository's commits count, each once.
TEST(ThinBundle, KnownCommitsAreTheRepositorysCommitsOnly) {
    mw_test::TempDir tmp;
    auto repo = mw_test::make_repo(tmp.path() / "r");
    std::string d = quote(repo.string());
    const auto commit = mw_test::trimmed(sh("git -C " + d + " rev-parse HEAD"));
    const auto tree = mw_test::trimmed(sh("git -C " + d + " rev-parse HEAD^{tree}"));
    std::string upper = commit;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto got = mw_transport::bundle::known_commits(
        repo, {std::string(40, 'a'), tree, "not an id", upper, commit, commit.substr(0, 12)});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, std::vector<std::string>{commit});
}

// The bundle of a fetch that names a commit it holds: git's own prerequisites for it, none of the
// history below it, and it completes a repository that holds that commit (and no other).
TEST(ThinBundle, LeavesOutWhatTheReceiverHolds) {
    mw_test::TempDir tmp;
    auto repo = mw_test::make_repo(tmp.path() / "r");
    std::string d = quote(repo.string());
    sh("head -c 2000000 /dev/urandom > " + d + "/big && git -C " + d + " add big && git -C " + d +
       " commit -q -m big && git -C " + d + " branch old && git -C " + d + " branch side HEAD~1 && echo more > " +
       d + "/more && git -C " + d + " add more && git -C " + d + " commit -q -m 'the new one'");
    const auto have = mw_test::trimmed(sh("git -C " + d + " rev-parse old"));
    const auto tip = mw_test::trimmed(sh("git -C " + d + " rev-parse main"));
    // git's own prerequisite lines for the same exclusion.
    auto git_file = tmp.path() / "git.bundle";
    sh("git -C " + d + " bundle create " + quote(git_file.string()) + " main ^" + have + " 2>/dev/null");
    std::string git_prereqs;
    {
        std::ifstream in(git_file, std::ios::binary);
        std::string line;
        while (std::getline(in, line) && !line.empty())
            if (line.starts_with("-")) git_prereqs += line + "\n";
    }
    ASSERT_EQ(git_prereqs, "-" + have + " big\n");

    auto refs = mw_transport::git_bridge::list_refs(repo);
    ASSERT_TRUE(refs.has_value());
    std::vector<std::string> tips;
    for (const auto& [id, name] : *refs) tips.push_back(id);
    auto prereqs = mw_transport::bundle::prerequisite_lines(repo, tips, {have});
    ASSERT_TRUE(prereqs.has_value()) << prereqs.error().message;
    EXPECT_EQ(*prereqs, git_prereqs);

    auto got = read_thin(repo, *refs, {have}, *prereqs);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_LT(got.bytes.size(), 100000u) << "the big file stays out";
    EXPECT_TRUE(got.bytes.starts_with("# v2 git bundle\n" + git_prereqs));
    auto file = tmp.path() / "thin.bundle";
    { std::ofstream(file, std::ios::binary) << got.bytes; }
    auto holder = tmp.path() / "holder", empty = tmp.path() / "empty";
    std::string h = quote(holder.string()), f = quote(file.string());
    sh("git init -q " + h + " && git -C " + h + " fetch -q " + d + " old:refs/heads/old");
    sh("git -C " + h + " bundle verify " + f + " >/dev/null 2>&1 && git -C " + h + " fetch -q " + f +
       " main:refs/heads/main");
    EXPECT_EQ(mw_test::trimmed(sh("git -C " + h + " rev-parse main")), tip);
    sh("git -C " + h + " fsck --no-dangling --connectivity-only 2>/dev/null");
    // Without the have, git refuses it.
    sh("git init -q " + quote(empty.string()));
    EXPECT_NE(sh("git -C " + quote(empty.string()) + " bundle verify " + f + " >/dev/null 2>&1 || echo refused"), "");
}
