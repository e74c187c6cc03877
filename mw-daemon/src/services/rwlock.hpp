#pragma once
// An asynchronous reader-writer lock that serves waiters in arrival order: a waiting writer holds
// back the readers that come after it. A wait stops with the coroutine when it is cancelled.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace marrowfen::api {

class AsyncRwLock {
public:
    AsyncRwLock();
    ~AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Waits for a shared (read) or the exclusive (write) hold; pair with unlock_*().
    boost::asio::awaitable<void> lock_shared();
    boost::asio::awaitable<void> lock();
    void unlock_shared();
    void unlock();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace marrowfen::api
