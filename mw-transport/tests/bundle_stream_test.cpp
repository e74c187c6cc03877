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
};

// Reads the stream to its end or its first error, at most `limit` pieces.
Read read_all(const std::filesystem::path& repo, std::chrono::milliseconds idle, size_t limit = SIZE_MAX) {
    asio::io_context io;
    Read out;
    auto run = [&]() -> asio::awaitable<void> {
        auto s = BundleStream::start(io.get_executor(), repo, idle);
        if (!s) {
            out.error = s.error().message;
            co_return;
        }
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
    EXPECT_GT(got.pieces, 1u);
    EXPECT_EQ(got.bytes.size(), std::filesystem::file_size(want_file));
    EXPECT_TRUE(got.bytes == file_text(want_file));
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
