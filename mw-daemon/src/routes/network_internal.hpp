#pragma once
// Shared by the network view and network browse files only.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mw_daemon/http/router.hpp"

namespace marrowfen::api::network {

inline constexpr std::string_view kTarget = "marrowfen::api::network";

// Runs the jobs concurrently, at most `limit` at a time, and gives their results in the order
// they end. A job that throws gives nothing.
template <class T>
Task<std::vector<T>> finish_order(std::vector<std::function<Task<T>()>> jobs, std::size_t limit) {
    namespace asio = boost::asio;
    using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
    std::vector<T> done;
    if (jobs.empty()) co_return done;
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<Chan>(ex, jobs.size());
    std::size_t next = 0;
    auto start = [&](std::size_t i) {
        asio::co_spawn(ex, std::move(jobs[i]), [ch](std::exception_ptr e, T v) {
            ch->try_send(boost::system::error_code{}, e ? std::nullopt : std::optional<T>(std::move(v)));
        });
    };
    for (; next < std::min(limit, jobs.size()); ++next) start(next);
    for (std::size_t got = 0; got < jobs.size(); ++got) {
        auto r = co_await ch->async_receive(asio::use_awaitable);
        if (r) done.push_back(std::move(*r));
        if (next < jobs.size()) start(next++);
    }
    co_return done;
}

// What is left of a deadline, at most `cap` (zero once it has passed).
inline std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), cap);
}

}  // namespace marrowfen::api::network
