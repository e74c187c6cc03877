// Git runs off the request threads: a dropped request stops its git run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "services/offload.hpp"
#include "mw_core/process.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using marrowfen::api::CancelFlag;
using marrowfen::api::offload;

TEST(Offload, ResultComesBackToTheCaller) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::optional<int> got;
    auto caller = [&]() -> asio::awaitable<void> {
        auto job = [](const CancelFlag&) { return 42; };
        got = co_await offload(pool, std::move(job));
    };
    asio::co_spawn(io, caller(), asio::detached);
    io.run();
    EXPECT_EQ(got, 42);
}

TEST(Offload, DroppedRequestStopsTheGitRun) {
    asio::io_context io;
    asio::thread_pool pool(1);
    std::atomic<bool> cancelled{false};
    bool timer_won = false;
    auto start = std::chrono::steady_clock::now();
    auto caller = [&]() -> asio::awaitable<void> {
        auto job = [&](const CancelFlag& cancel) {
            mw_core::process::Command cmd{.program = "sleep", .args = {"30"}, .cancel = cancel};
            auto r = mw_core::process::run(cmd);
            cancelled = !r && r.error().kind == mw_core::process::RunError::Kind::Cancelled;
            return 0;
        };
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto r = co_await (offload(pool, std::move(job)) || timer.async_wait(asio::use_awaitable));
        timer_won = r.index() == 1;
    };
    asio::co_spawn(io, caller(), asio::detached);
    io.run();
    EXPECT_TRUE(timer_won);
    EXPECT_TRUE(cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Offload, WhatTheRunThrowsReachesTheCallerAndThePoolGoesOn) {
    asio::io_context io;
    asio::thread_pool pool(1);
    bool caught = false;
    std::optional<int> after;
    auto caller = [&]() -> asio::awaitable<void> {
        auto greedy = [](const CancelFlag&) -> int { throw std::bad_alloc(); };
        try {
            (void)co_await offload(pool, std::move(greedy));
        } catch (const std::bad_alloc&) {
            caught = true;
        }
        // The pool's one thread is still there for the next run.
        auto job = [](const CancelFlag&) { return 7; };
        after = co_await offload(pool, std::move(job));
    };
    asio::co_spawn(io, caller(), asio::detached);
    io.run();
    EXPECT_TRUE(caught);
    EXPECT_EQ(after, 7);
}
