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
    // `child_nice`: the children a job starts run that many nice levels below the program while
    // its client has other jobs queued or running: a client asking for much at once yields the
    // CPU to one asking for a thing at a time, and to the machine's own work.
    explicit FairQueue(unsigned threads, int child_nice = 0) : child_nice_(child_nice), pool_(threads) {}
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
    std::unordered_map<std::string, size_t> in_flight_;  // jobs queued or running, by client
    size_t waiting_ = 0;
    int child_nice_;
    boost::asio::thread_pool pool_;  // last: its threads stop before the queues go
};

}  // namespace marrowfen::api
