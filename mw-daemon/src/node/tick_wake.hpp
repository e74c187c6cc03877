#pragma once
// Waking a periodic task before its next mark. A request that hands the task work need not wait
// out the period: the period bounds how long work may wait, it is no delay to serve.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace marrowfen::api {

class TickWake {
public:
    explicit TickWake(boost::asio::any_io_executor ex);
    ~TickWake();
    TickWake(const TickWake&) = delete;
    TickWake& operator=(const TickWake&) = delete;

    // From any thread, under any lock; never waits. Wakes that come while no one waits are kept
    // for the next wait, several of them as one.
    void notify();
    // Until `when` or a wake, whichever comes first. One waiter at a time.
    boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point when);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs `pass` at once and then at each mark of a fixed grid of `period`, and also at once after a
// wake or after a pass that answered true (more work is ready now). Passes never overlap; marks
// missed while passes ran are taken one after another until the grid has caught up. A pass that
// throws is logged under `task` and counts as done. Never returns.
boost::asio::awaitable<void> run_periodic_woken(std::chrono::steady_clock::duration period,
                                                std::shared_ptr<TickWake> wake,
                                                std::function<boost::asio::awaitable<bool>()> pass,
                                                std::string task = "periodic");

// Whole seconds from a test override variable; nothing when unset or not a positive number.
std::optional<int64_t> test_env_secs(const char* name);

// Logs a pass of `task` that ended with `failure`; the task goes on.
void log_failed_pass(std::string_view task, std::exception_ptr failure);

}  // namespace marrowfen::api
