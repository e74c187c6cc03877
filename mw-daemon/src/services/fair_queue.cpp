#include "marrowfen/services/fair_queue.hpp"

#include <boost/asio/post.hpp>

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
        ++waiting_;
    }
    boost::asio::post(pool_, [this] { run_next(); });
}

void FairQueue::run_next() {
    std::move_only_function<void()> job;
    {
        std::lock_guard g(m_);
        if (turns_.empty()) return;
        std::string client = std::move(turns_.front());
        turns_.pop_front();
        auto it = queues_.find(client);
        job = std::move(it->second.front());
        it->second.pop_front();
        --waiting_;
        if (it->second.empty())
            queues_.erase(it);
        else
            turns_.push_back(std::move(client));
    }
    job();
}

size_t FairQueue::waiting() const {
    std::lock_guard g(m_);
    return waiting_;
}

}  // namespace marrowfen::api
