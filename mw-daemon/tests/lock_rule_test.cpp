// Nothing slow runs under the state's write lock: the debug build's check fires at each place
// slow work starts, and the routes that used to hold the lock across slow work let a writer in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../../mw-core/tests/test_env.hpp"
#include "fetch/peer_client.hpp"
#include "node/dht_link.hpp"
#include "routes/handlers.hpp"
#include "services/state.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/lock_rule.hpp"
#include "mw_core/process.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using marrowfen::api::SharedState;
using marrowfen::api::StateCell;

struct Breach {
    std::string lock, work;
};
std::vector<Breach> breaches;
void record_breach(std::string_view lock, std::string_view work) { breaches.push_back({std::string(lock), std::string(work)}); }

// Breaches are recorded instead of stopping the test program.
struct Recording {
    Recording() {
        breaches.clear();
        previous = mw_core::lock_rule::set_breach_handler(record_breach);
    }
    ~Recording() { mw_core::lock_rule::set_breach_handler(previous); }
    mw_core::lock_rule::BreachHandler previous;
};

// Unused where the checks are compiled out (release builds).
[[maybe_unused]] SharedState make_state(const std::filesystem::path& dir,
                                        std::shared_ptr<marrowfen::api::DhtLink> dht = nullptr) {
    mw_core::config::Config config;
    config.data_dir = dir / "data";
    config.enable_mdns = false;
    auto built = marrowfen::api::build_app_state(config, dir / "config.toml",
                                                 mw_core::Identity::from_seed(mw_core::Identity::Seed{5}),
                                                 dir / "identity.key", std::move(dht));
    EXPECT_TRUE(built) << built.error().message;
    return std::make_shared<StateCell>(std::move(*built));
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    io.restart();
    return done.get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(LockRule, SlowWorkUnderTheWriteLockIsABreach) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check exists in debug builds only";
#else
    mw_test::TempDir dir;
    mw_test::ScopedEnv home("HOME", (dir.path() / "home").string());
    auto state = make_state(dir.path());
    asio::io_context io;
    const auto file = dir.path() / "state.json";
    // Each place slow work starts, done for real.
    struct Case {
        std::string name;
        std::string work;  // what the breach names
        std::function<asio::awaitable<void>()> slow;
    };
    const std::vector<Case> cases = {
        {"a state file", "a file write",
         [&]() -> asio::awaitable<void> {
             EXPECT_TRUE(mw_core::fs::write_atomic(file, std::string_view("{}")));
             co_return;
         }},
        {"git", "git",
         [&]() -> asio::awaitable<void> {
             auto out = mw_core::process::run(mw_core::process::git_command(dir.path(), {"--version"}, std::chrono::seconds(60)));
             EXPECT_TRUE(out && out->status.success());
             co_return;
         }},
        {"a request to another node", "a request to another node",
         [&]() -> asio::awaitable<void> {
             // Port 1 of loopback: the connection is refused at once.
             auto answer = co_await marrowfen::fetch::PeerClient(std::chrono::seconds(30)).get("127.0.0.1", 1, "/api/health");
             EXPECT_FALSE(answer);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording rec;
        run_on(io, [&]() -> asio::awaitable<void> {
            {
                auto g = co_await state->write();
                co_await c.slow();
            }
            {
                // The same work under a read guard or none is no breach of this rule.
                auto r = co_await state->read();
                r.release();
                auto g = co_await state->write();
                g.release();
                co_await c.slow();
            }
        }());
        ASSERT_EQ(breaches.size(), 1u);
        EXPECT_EQ(breaches[0].lock, "the state's write lock");
        EXPECT_EQ(breaches[0].work, c.work);
    }
#endif
}

TEST(LockRule, AMarkEndsWithTheGuardOnWhateverThreadDropsIt) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check exists in debug builds only";
#else
    mw_test::TempDir dir;
    mw_test::ScopedEnv home("HOME", (dir.path() / "home").string());
    auto state = make_state(dir.path());
    Recording rec;
    // Two threads run one context: the guard is taken before a wait and may be dropped on the other.
    asio::io_context io;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                auto g = co_await state->write();
                co_await sleep_for(std::chrono::milliseconds(1));
            }
        },
        asio::use_future);
    // Afterwards neither thread counts a hold: slow work on either is no breach.
    std::thread other([&] {
        io.run();
        mw_core::lock_rule::slow_work("after, on the second thread");
    });
    io.run();
    other.join();
    done.get();
    mw_core::lock_rule::slow_work("after, on the first thread");
    EXPECT_TRUE(breaches.empty()) << breaches.front().work;
#endif
}

namespace {

// A node handle whose peer count is only answered once the state's write lock can be taken, as
// the real node's answer waits while its events wait for that lock.
class WritingLink final : public marrowfen::api::DhtLink {
public:
    explicit WritingLink(std::weak_ptr<StateCell> state) : state_(std::move(state)) {}
    bool is_alive() const override { return true; }
    std::optional<asio::awaitable<size_t>> peer_count() override { return answer(state_.lock()); }

private:
    static asio::awaitable<size_t> answer(SharedState state) {
        auto g = co_await state->write();
        co_return 7;
    }
    std::weak_ptr<StateCell> state_;
};

}  // namespace

TEST(LockRule, PeerListAsksTheNodeWithoutTheLock) {
    mw_test::TempDir dir;
    mw_test::ScopedEnv home("HOME", (dir.path() / "home").string());
    mw_core::config::Config config;
    config.data_dir = dir.path() / "data";
    config.enable_mdns = false;
    config.bootstrap_peers = {"/ip4/127.0.0.1/tcp/1"};
    auto built = marrowfen::api::build_app_state(config, dir.path() / "config.toml",
                                                 mw_core::Identity::from_seed(mw_core::Identity::Seed{5}),
                                                 dir.path() / "identity.key", nullptr);
    ASSERT_TRUE(built) << built.error().message;
    auto state = std::make_shared<StateCell>(std::move(*built));
    asio::io_context io;
    run_on(io, [&]() -> asio::awaitable<void> {
        auto g = co_await state->write();
        g->dht = std::make_shared<WritingLink>(state);
    }());
    marrowfen::api::Request req;
    auto answer = run_on(io, marrowfen::api::get_peers(req, state));
    ASSERT_EQ(answer.status, 200u);
    auto body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body["connected"], 7) << answer.body;
    EXPECT_EQ(body["bootstrap_peers"], nlohmann::json::array({"/ip4/127.0.0.1/tcp/1"}));
}

TEST(LockRule, CiConfigIsReadWithoutTheLock) {
    mw_test::TempDir dir;
    mw_test::ScopedEnv home("HOME", (dir.path() / "home").string());
    const auto repo = dir.path() / "repo";
    std::filesystem::create_directories(repo);
    // A FIFO: opening it for reading waits until the writer below opens it, which the writer
    // does only once it holds the state's write lock (or has waited long for it in vain).
    const auto fifo = repo / ".marrowfen-ci.yml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    mw_core::config::Config config;
    config.data_dir = dir.path() / "data";
    config.enable_mdns = false;
    mw_core::config::RepoConfig entry;
    entry.name = "r";
    entry.path = repo;
    entry.owner = mw_core::Identity::from_seed(mw_core::Identity::Seed{5}).peer_id();
    config.repos.push_back(entry);
    auto built = marrowfen::api::build_app_state(config, dir.path() / "config.toml",
                                                 mw_core::Identity::from_seed(mw_core::Identity::Seed{5}),
                                                 dir.path() / "identity.key", nullptr);
    ASSERT_TRUE(built) << built.error().message;
    const std::string token = built->api_token;
    auto state = std::make_shared<StateCell>(std::move(*built));

    bool writer_got_lock = false;
    std::thread writer([&] {
        // A writer end opens without waiting only once the handler is opening the file to read.
        int fd = -1;
        for (int i = 0; i < 60000 && fd < 0; ++i) {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        asio::io_context wio;
        writer_got_lock = run_on(wio, [&]() -> asio::awaitable<bool> {
            auto took = co_await (state->write() || sleep_for(std::chrono::seconds(20)));
            co_return took.index() == 0;
        }());
        if (fd >= 0) {
            constexpr std::string_view yaml = "on: push\n";
            EXPECT_EQ(::write(fd, yaml.data(), yaml.size()), static_cast<ssize_t>(yaml.size()));
            ::close(fd);
        }
    });
    asio::io_context io;
    marrowfen::api::Request req;
    req.headers.push_back({"Authorization", "Bearer " + token});
    req.params.push_back({"name", "r"});
    auto answer = run_on(io, marrowfen::api::get_ci_config(req, state));
    writer.join();
    EXPECT_TRUE(writer_got_lock);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["yaml"], "on: push\n");
}
