// A dropped job's checkout leaves its name at once and is deleted off the I/O threads: a large
// tree never stalls the requests and tasks that share them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../mw-core/tests/test_env.hpp"
#include "market/foreign_jobs.hpp"
#include "market/compute_jobs.hpp"
#include "services/state.hpp"
#include "mw_runner/job_folder.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void make_tree(const fs::path& root, int folders, int files) {
    for (int d = 0; d < folders; ++d) {
        const auto dir = root / std::string("d").append(std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < files; ++f) std::ofstream(dir / std::to_string(f)) << "x";
    }
}

}  // namespace

TEST(CheckoutRemoval, ADroppedCheckoutNeverStallsTheIoThread) {
    mw_test::TempDir dir;
    mw_test::ScopedEnv home("HOME", (dir.path() / "home").string());
    constexpr int kFolders = 60, kFiles = 400;
    // What deleting such a tree in place costs on this machine now.
    make_tree(dir.path() / "reference", kFolders, kFiles);
    const auto t0 = Clock::now();
    fs::remove_all(dir.path() / "reference");
    const auto in_place = Clock::now() - t0;

    mw_core::config::Config config;
    config.data_dir = dir.path() / "data";
    config.enable_mdns = false;
    auto built = marrowfen::api::build_app_state(config, dir.path() / "config.toml",
                                                 mw_core::Identity::from_seed(mw_core::Identity::Seed{3}),
                                                 dir.path() / "identity.key", nullptr);
    ASSERT_TRUE(built) << built.error().message;
    auto checkout = config.data_dir / "jobs" / "repos" / "job-1";
    make_tree(checkout, kFolders, kFiles);
    built->foreign_repos->insert("job-1", marrowfen::api::ForeignRepo{checkout, built->identity.peer_id(), ""});
    auto state = std::make_shared<marrowfen::api::StateCell>(std::move(*built));

    asio::io_context io;
    bool dropped = false;
    Clock::duration longest{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The I/O thread's pulse: every gap between beats is time it could serve nothing.
            asio::steady_timer t(io);
            auto last = Clock::now();
            while (!dropped) {
                t.expires_after(std::chrono::milliseconds(1));
                co_await t.async_wait(asio::use_awaitable);
                const auto now = Clock::now();
                longest = std::max(longest, now - last);
                last = now;
            }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto drop = marrowfen::dispatch::drop_foreign_job(state, "job-1");
            co_await std::move(drop);
            EXPECT_FALSE(fs::exists(checkout)) << "the name is free at once";
            dropped = true;
        },
        asio::detached);
    io.run();
    mw_compute::runner::wait_for_discarded_folders();
    EXPECT_TRUE(fs::is_empty(config.data_dir / "jobs" / "repos"));
    EXPECT_LT(longest * 3, in_place) << "longest stall " << std::chrono::duration<double>(longest).count()
                                     << " s, deleting in place " << std::chrono::duration<double>(in_place).count()
                                     << " s";
}
