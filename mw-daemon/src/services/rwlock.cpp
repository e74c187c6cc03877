#include "services/rwlock.hpp"

#include <cstdint>
#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace marrowfen::api {

struct AsyncRwLock::Impl {
    struct Waiter {
        uint64_t id;
        bool exclusive;
        asio::any_io_executor executor;
        asio::any_completion_handler<void(error_code)> handler;
    };
    void start_wait(bool exclusive, asio::any_io_executor ex, asio::any_completion_handler<void(error_code)> h);
    void cancel_wait(uint64_t id);
    // Grants the lock to the front of the queue; returns the handlers to run (outside the mutex).
    std::list<Waiter> take_grantable();
    static void complete(std::list<Waiter> ws, error_code ec);

    std::mutex m_;
    uint32_t readers_ = 0;
    bool writer_ = false;
    uint64_t next_id_ = 0;
    std::list<Waiter> queue_;
};

AsyncRwLock::AsyncRwLock() : impl_(std::make_unique<Impl>()) {}
AsyncRwLock::~AsyncRwLock() = default;

asio::awaitable<void> AsyncRwLock::lock_shared() {
    auto* d = impl_.get();
    {
        std::lock_guard g(d->m_);
        if (!d->writer_ && d->queue_.empty()) {
            ++d->readers_;
            co_return;
        }
    }
    auto start = [d](auto h) {
        asio::any_io_executor ex = asio::get_associated_executor(h);
        d->start_wait(false, ex, std::move(h));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(std::move(start), asio::use_awaitable);
}

asio::awaitable<void> AsyncRwLock::lock() {
    auto* d = impl_.get();
    {
        std::lock_guard g(d->m_);
        if (!d->writer_ && d->readers_ == 0 && d->queue_.empty()) {
            d->writer_ = true;
            co_return;
        }
    }
    auto start = [d](auto h) {
        asio::any_io_executor ex = asio::get_associated_executor(h);
        d->start_wait(true, ex, std::move(h));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(std::move(start), asio::use_awaitable);
}

void AsyncRwLock::Impl::start_wait(bool exclusive, asio::any_io_executor ex,
                             asio::any_completion_handler<void(error_code)> h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    uint64_t id;
    std::list<Waiter> ready;
    {
        std::lock_guard g(m_);
        id = next_id_++;
        queue_.push_back({id, exclusive, std::move(ex), std::move(h)});
        // The holder may have let go between the fast path and here.
        ready = take_grantable();
    }
    // Completions are posted to the waiter's own executor, so this slot is still ours to set.
    if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel_wait(id); });
    complete(std::move(ready), {});
}

void AsyncRwLock::Impl::cancel_wait(uint64_t id) {
    std::list<Waiter> cancelled, ready;
    {
        std::lock_guard g(m_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it)
            if (it->id == id) {
                cancelled.splice(cancelled.end(), queue_, it);
                break;
            }
        if (cancelled.empty()) return;  // already granted
        ready = take_grantable();
    }
    complete(std::move(cancelled), asio::error::operation_aborted);
    complete(std::move(ready), {});
}

std::list<AsyncRwLock::Impl::Waiter> AsyncRwLock::Impl::take_grantable() {
    std::list<Waiter> out;
    while (!queue_.empty()) {
        auto& front = queue_.front();
        if (front.exclusive) {
            if (!writer_ && readers_ == 0) {
                writer_ = true;
                out.splice(out.end(), queue_, queue_.begin());
            }
            break;
        }
        if (writer_) break;
        ++readers_;
        out.splice(out.end(), queue_, queue_.begin());
    }
    return out;
}

void AsyncRwLock::Impl::complete(std::list<Waiter> ws, error_code ec) {
    for (auto& w : ws) {
        // Runs on the waiter's own executor, never inside the caller's stack.
        asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
    }
}

void AsyncRwLock::unlock_shared() {
    auto* d = impl_.get();
    std::list<Impl::Waiter> ready;
    {
        std::lock_guard g(d->m_);
        if (--d->readers_ == 0) ready = d->take_grantable();
    }
    Impl::complete(std::move(ready), {});
}

void AsyncRwLock::unlock() {
    auto* d = impl_.get();
    std::list<Impl::Waiter> ready;
    {
        std::lock_guard g(d->m_);
        d->writer_ = false;
        ready = d->take_grantable();
    }
    Impl::complete(std::move(ready), {});
}

}  // namespace marrowfen::api
