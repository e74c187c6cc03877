#pragma once
// Git, disk and payment calls run on a pool apart from the request threads, so that nothing slow
// holds an I/O thread; the caller awaits the result, and a dropped request tells the run to stop.
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mw_daemon/http/router.hpp"
#include "services/fair_queue.hpp"

namespace marrowfen::api {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Resumes with the result of an offloaded run, or throws what the run threw.
template <class R>
Task<R> offloaded_result(Task<std::optional<R>> run) {
    auto r = co_await std::move(run);
    co_return std::move(*r);
}

// Runs `fn(cancel)` where `post` sends it (one of RepoWork's pools, which must outlive the run) and
// resumes the caller with its result. When the awaiting
// request is dropped (time-out, closed connection) the flag turns true, so that the git run
// stops and `fn` can undo what it began; `fn` always runs to its end. What `fn` throws (running
// out of memory, say) is thrown to the caller, never in the pool's thread, where it would end
// the process.
// Not a coroutine itself: the job moves into the initiation at once, which keeps GCC 12's
// coroutine frames away from temporaries of the caller's co_await expression.
template <class Post, class F>
auto offload_via(Post post, F fn) -> Task<std::invoke_result_t<F&, const CancelFlag&>> {
    using R = std::invoke_result_t<F&, const CancelFlag&>;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    return offloaded_result<R>(boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                           void(std::exception_ptr, std::optional<R>)>(
        [post = std::move(post), cancel, fn = std::move(fn)](auto handler) mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.assign([cancel](boost::asio::cancellation_type) { cancel->store(true); });
            auto ex = boost::asio::get_associated_executor(handler);
            post([cancel, fn = std::make_unique<F>(std::move(fn)), handler = std::move(handler), ex]() mutable {
                std::optional<R> r;
                std::exception_ptr failed;
                try {
                    r.emplace((*fn)(cancel));
                } catch (...) {
                    failed = std::current_exception();
                }
                // `fn` goes with the answer: what it holds (a pool, say) must not end on a thread
                // of the pool it may own.
                boost::asio::post(ex, [handler = std::move(handler), failed, r = std::move(r), fn = std::move(fn)]() mutable {
                    auto slot = boost::asio::get_associated_cancellation_slot(handler);
                    if (slot.is_connected()) slot.clear();
                    std::move(handler)(failed, std::move(r));
                });
            });
        },
        boost::asio::use_awaitable));
}

template <class F>
auto offload(boost::asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&, const CancelFlag&>> {
    return offload_via([&pool](auto job) { boost::asio::post(pool, std::move(job)); }, std::move(fn));
}

// The same on the browsing queue, in turn with the other clients' runs (`client` is the address).
template <class F>
auto offload(FairQueue& queue, std::string client, F fn) -> Task<std::invoke_result_t<F&, const CancelFlag&>> {
    return offload_via([&queue, client = std::move(client)](auto job) { queue.post(client, std::move(job)); },
                       std::move(fn));
}

}  // namespace marrowfen::api
