// A periodic task that a wake, or a pass with more work ready, starts before its next mark.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "services/node_stats.hpp"  // tasks.hpp names its samples
#include "node/tasks.hpp"
#include "node/tick_wake.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using marrowfen::api::TickWake;

// The period is an hour: every pass after the first is owed to a wake or to a pass's "more".
TEST(TickWake, WakesAndReadyWorkStartPassesBeforeTheMark) {
    asio::io_context io;
    auto wake = std::make_shared<TickWake>(io.get_executor());
    int passes = 0;
    int ready = 2;  // the first passes find more work waiting
    asio::co_spawn(io,
                   marrowfen::api::run_periodic_woken(1h, wake,
                                                      [&]() -> asio::awaitable<bool> {
                                                          ++passes;
                                                          co_return ready-- > 0;
                                                      }),
                   asio::detached);
    io.run_for(300ms);
    EXPECT_EQ(passes, 3);  // the first, then two back to back

    // Wakes while nobody waits merge into one pass.
    wake->notify();
    wake->notify();
    wake->notify();
    io.run_for(300ms);
    EXPECT_EQ(passes, 4);

    wake->notify();
    io.run_for(300ms);
    EXPECT_EQ(passes, 5);
}

// A wake given before the task first waits is not lost.
TEST(TickWake, AWakeBeforeTheWaitCounts) {
    asio::io_context io;
    TickWake wake(io.get_executor());
    wake.notify();
    bool woke = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await wake.wait_until(std::chrono::steady_clock::now() + 1h);
            woke = true;
        },
        asio::detached);
    io.run_for(300ms);
    EXPECT_TRUE(woke);
}

// Without wakes the passes follow the grid of the period.
TEST(TickWake, WithoutWakesPassesKeepThePeriod) {
    asio::io_context io;
    auto wake = std::make_shared<TickWake>(io.get_executor());
    std::vector<std::chrono::steady_clock::time_point> at;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io,
                   marrowfen::api::run_periodic_woken(100ms, wake,
                                                      [&]() -> asio::awaitable<bool> {
                                                          at.push_back(std::chrono::steady_clock::now());
                                                          co_return false;
                                                      }),
                   asio::detached);
    io.run_for(450ms);
    ASSERT_GE(at.size(), 3u);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - start, i * 100ms);
}

// A pass that throws is logged and the task goes on with the next one, whatever was thrown.
TEST(TickWake, APassThatThrowsEndsNoTask) {
    asio::io_context io;
    auto wake = std::make_shared<TickWake>(io.get_executor());
    int woken = 0, plain = 0;
    asio::co_spawn(io,
                   marrowfen::api::run_periodic_woken(
                       50ms, wake,
                       [&]() -> asio::awaitable<bool> {
                           if (++woken == 1) throw std::runtime_error("disk gone");
                           if (woken == 2) throw 7;
                           co_return false;
                       },
                       "test tick"),
                   asio::detached);
    asio::co_spawn(io,
                   marrowfen::api::run_periodic(
                       50ms,
                       [&]() -> asio::awaitable<void> {
                           if (++plain <= 2) throw std::logic_error("bad entry");
                           co_return;
                       },
                       "plain tick"),
                   asio::detached);
    ::testing::internal::CaptureStdout();
    io.run_for(400ms);
    const auto log = ::testing::internal::GetCapturedStdout();
    EXPECT_GE(woken, 4);
    EXPECT_GE(plain, 4);
    EXPECT_NE(log.find("test tick pass failed: disk gone"), std::string::npos) << log;
    EXPECT_NE(log.find("test tick pass failed: unknown exception"), std::string::npos) << log;
    EXPECT_NE(log.find("plain tick pass failed: bad entry"), std::string::npos) << log;
}
