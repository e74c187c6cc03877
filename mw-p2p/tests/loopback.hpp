#pragma once
// What the tests of swarms on loopback share: fixed identities, waits, and a coroutine body run
// to its end on one io_context.
#include <chrono>
#include <cstdint>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "mw_core/identity.hpp"

namespace mw_p2p::loopback {

inline mw_core::Identity ident(uint8_t n) {
    mw_core::Identity::Seed seed{};
    seed.fill(n);
    return mw_core::Identity::from_seed(seed);
}

inline boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

template <class Pred>
boost::asio::awaitable<bool> eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        co_await sleep(std::chrono::milliseconds(10));
    }
    co_return true;
}

template <class F>
void run(boost::asio::io_context& io, F body) {
    bool done = false;
    std::exception_ptr error;
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        error = e;
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(done) << "test coroutine did not finish";
    if (error) std::rethrow_exception(error);
    // Let closing connections wind down.
    io.run_for(std::chrono::milliseconds(50));
}

}  // namespace mw_p2p::loopback
