#pragma once
// Runs blocking work (a whole job run, with its child process) on a thread of its own and
// resumes the awaiting coroutine with the result. A job holds its thread for as long as it runs,
// so it never takes a thread of a shared pool away from shorter work.
#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mw_compute::runner {

// `fn(cancel)` runs to its end; when the awaiting operation is cancelled the flag turns true so
// that `fn` can stop its child early. Not a coroutine itself: `fn` moves into the initiation at
// once, so no temporary of the caller's co_await expression is kept in a coroutine frame.
template <class F>
auto on_own_thread(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, const std::atomic<bool>&>> {
    using R = std::invoke_result_t<F&, const std::atomic<bool>&>;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [cancel, fn = std::move(fn)](auto handler) mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.assign([cancel](boost::asio::cancellation_type) { cancel->store(true); });
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            std::thread([cancel, fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
                R r = fn(*cancel);
                auto ex = work.get_executor();
                boost::asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
                    auto slot = boost::asio::get_associated_cancellation_slot(handler);
                    if (slot.is_connected()) slot.clear();
                    std::move(handler)(std::move(r));
                });
            }).detach();
        },
        boost::asio::use_awaitable);
}

}  // namespace mw_compute::runner
