#include "detail/cipher_thread.hpp"

#include <sched.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace mw_p2p::detail {

namespace {

class CipherThread {
public:
    CipherThread() : thread_([this] { loop(); }) { thread_.detach(); }

    void push(std::function<void()> job) {
        bool wake;
        {
            std::lock_guard l(m_);
            jobs_.push_back(std::move(job));
            wake = sleeping_;
        }
        if (wake) cv_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock l(m_);
                sleeping_ = true;
                cv_.wait(l, [this] { return !jobs_.empty(); });
                sleeping_ = false;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool sleeping_ = false;
    std::thread thread_;
};

// Never destroyed: the thread waits for jobs until the process ends.
CipherThread& instance() {
    static auto* t = new CipherThread();
    return *t;
}

}  // namespace

bool cipher_thread_available() {
    static const bool available = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
        return std::thread::hardware_concurrency() > 1;
    }();
    return available;
}

void run_on_cipher_thread(std::function<void()> job) { instance().push(std::move(job)); }

}  // namespace mw_p2p::detail
