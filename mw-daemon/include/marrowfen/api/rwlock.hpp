#pragma once
// An asynchronous reader-writer lock that serves waiters in arrival order: a waiting writer holds
// back the readers that come after it. A wait stops with the coroutine when it is cancelled.
#include <cstdint>
#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace marrowfen::api {

class AsyncRwLock {
public:
    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Waits for a shared (read) or the exclusive (write) hold; pair with unlock_*().
    boost::asio::awaitable<void> lock_shared();
    boost::asio::awaitable<void> lock();
    void unlock_shared();
    void unlock();

private:
    struct Waiter {
        uint64_t id;
        bool exclusive;
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    };
    void start_wait(bool exclusive, boost::asio::any_io_executor ex,
                    boost::asio::any_completion_handler<void(boost::system::error_code)> h);
    void cancel_wait(uint64_t id);
    // Grants the lock to the front of the queue; returns the handlers to run (outside the mutex).
    std::list<Waiter> take_grantable();
    static void complete(std::list<Waiter> ws, boost::system::error_code ec);

    std::mutex m_;
    uint32_t readers_ = 0;
    bool writer_ = false;
    uint64_t next_id_ = 0;
    std::list<Waiter> queue_;
};

}  // namespace marrowfen::api
