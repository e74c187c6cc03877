#pragma once
// Jobs queued per client and run in turn, one client after another, on a pool of threads: a burst
// from a few addresses waits behind itself instead of in front of everyone else's requests.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/thread_pool.hpp>

namespace marrowfen::api {

class FairQueue {
public:
    explicit FairQueue(unsigned threads) : pool_(threads) {}
    // Stops and joins the threads: jobs not yet started are dropped, as at process end.
    ~FairQueue();
    FairQueue(const FairQueue&) = delete;
    FairQueue& operator=(const FairQueue&) = delete;

    // Queues `job` behind the earlier jobs of `client`; clients with jobs waiting take turns.
    void post(const std::string& client, std::move_only_function<void()> job);

    // Jobs waiting, not yet started.
    size_t waiting() const;

private:
    void run_next();

    mutable std::mutex m_;
    std::unordered_map<std::string, std::deque<std::move_only_function<void()>>> queues_;
    std::deque<std::string> turns_;  // each client with waiting jobs, once, in the order they run
    size_t waiting_ = 0;
    boost::asio::thread_pool pool_;  // last: its threads stop before the queues go
};

}  // namespace marrowfen::api
