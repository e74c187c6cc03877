#include "mw_daemon/services/fair_queue.hpp"

#include <boost/asio/post.hpp>

#include "mw_core/process.hpp"

namespace marrowfen::api {

FairQueue::~FairQueue() {
    pool_.stop();
    pool_.join();
}

// One turn posted per job, so every job runs once; which job a turn runs is chosen when it starts.
void FairQueue::post(const std::string& client, std::move_only_function<void()> job) {
    {
        std::lock_guard g(m_);
        auto& q = queues_[client];
        if (q.empty()) turns_.push_back(client);
        q.push_back(std::move(job));
        ++in_flight_[client];
        ++waiting_;
    }
    boost::asio::post(pool_, [this] { run_next(); });
}

void FairQueue::run_next() {
    std::move_only_function<void()> job;
    std::string client;
    bool busy = false;
    {
        std::lock_guard g(m_);
        if (turns_.empty()) return;
        client = std::move(turns_.front());
        turns_.pop_front();
        auto it = queues_.find(client);
        job = std::move(it->second.front());
        it->second.pop_front();
        --waiting_;
        busy = in_flight_[client] > 1;
        if (it->second.empty())
            queues_.erase(it);
        else
            turns_.push_back(client);
    }
    {
        mw_core::process::LowerChildPriority lowered(busy ? child_nice_ : 0);
        job();
    }
    std::lock_guard g(m_);
    if (auto it = in_flight_.find(client); it != in_flight_.end() && --it->second == 0) in_flight_.erase(it);
}

size_t FairQueue::waiting() const {
    std::lock_guard g(m_);
    return waiting_;
}

}  // namespace marrowfen::api
