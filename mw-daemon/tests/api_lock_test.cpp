/*
 * Checks the queueing of AsyncRwLock with coroutines on one io_context. A single thread runs them
 * all, so the plain flags and the order vector need no synchronisation. One test records the order
 * in which readers and a writer get the lock, the other abandons a queued writer and checks that a
 * reader still gets through.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "services/rwlock.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using marrowfen::api::AsyncRwLock;

namespace {

// Suspends only the calling coroutine; the thread goes on running the others.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(ApiLock, WaitingWriterHoldsBackLaterReaders) {
    asio::io_context io;
    AsyncRwLock lock;
    std::vector<std::string> order;
    // The name is taken by value because the coroutine outlives the expression that starts it.
    auto reader = [&](std::string name, std::chrono::milliseconds start, std::chrono::milliseconds hold) -> asio::awaitable<void> {
        co_await sleep_for(start);
        co_await lock.lock_shared();
        order.push_back(name + "+");
        co_await sleep_for(hold);
        order.push_back(name + "-");
        lock.unlock_shared();
    };
    auto writer = [&](std::string name, std::chrono::milliseconds start) -> asio::awaitable<void> {
        co_await sleep_for(start);
        co_await lock.lock();
        order.push_back(name + "+");
        co_await sleep_for(5ms);
        order.push_back(name + "-");
        lock.unlock();
    };
    // r1 holds from 0 to 40 ms, w queues at 10 and r2 arrives at 20. r2 could share with r1, but
    // that would let a stream of readers starve the writer, so it must come after w.
    asio::co_spawn(io, reader("r1", 0ms, 40ms), asio::detached);
    asio::co_spawn(io, writer("w", 10ms), asio::detached);
    asio::co_spawn(io, reader("r2", 20ms, 1ms), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"r1+", "r1-", "w+", "w-", "r2+", "r2-"}));
}

TEST(ApiLock, CancelledWaitLeavesTheQueue) {
    // Each step waits for the one before it rather than for a fixed time, so a loaded machine
    // changes nothing: the holder keeps the lock until the waiter has given up and the reader
    // has queued behind where the waiter stood.
    asio::io_context io;
    AsyncRwLock lock;
    bool held = false, waiter_done = false, reader_queued = false;
    bool timed_out = false, reader_ran = false;
    auto until = [](const bool& flag) -> asio::awaitable<void> {
        // The bound lets the test end even if the flag is never set.
        for (int i = 0; i < 5000 && !flag; ++i) co_await sleep_for(1ms);
    };
    // The lambda is passed uncalled so that co_spawn keeps it, and its captures, alive while the
    // coroutine runs.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await lock.lock();
            held = true;
            co_await until(reader_queued);
            co_await sleep_for(5ms);
            lock.unlock();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await until(held);
            asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
            // Whichever finishes first cancels the other. Index 1 means the timer won; if the lock
            // won instead it must be released, or the reader would stay blocked.
            auto r = co_await (lock.lock() || t.async_wait(asio::use_awaitable));
            timed_out = r.index() == 1;
            if (!timed_out) lock.unlock();
            waiter_done = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await until(waiter_done);
            reader_queued = true;
            co_await lock.lock_shared();  // must not wait behind the abandoned writer
            reader_ran = true;
            lock.unlock_shared();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(reader_ran);
}
