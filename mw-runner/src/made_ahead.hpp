#pragma once
// One thing made ahead of the job that needs it, by a thread of its own: what would cost a job
// its time costs it nothing when made meanwhile. One waits at a time, and each serves one job.
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace mw_compute::local {

template <typename T>
class MadeAhead {
public:
    // `make` runs on the maker's thread, one at a time; none ends that thread (no more are made).
    explicit MadeAhead(std::function<std::optional<T>()> make) : owner_(::getpid()), make_(std::move(make)) {
        std::thread([this] { loop(); }).detach();  // it runs to the end, as must the object
    }
    MadeAhead(const MadeAhead&) = delete;
    MadeAhead& operator=(const MadeAhead&) = delete;

    // The one made, or none (the job makes its own then).
    std::optional<T> take() {
        // A forked copy of the program has no maker, and its parent keeps the one it sees.
        if (::getpid() != owner_) return std::nullopt;
        std::lock_guard lock(mu_);
        auto out = std::exchange(ready_, std::nullopt);
        if (out) wanted_.notify_one();
        return out;
    }

private:
    void loop() {
        for (;;) {
            {
                std::unique_lock lock(mu_);
                wanted_.wait(lock, [this] { return !ready_; });
            }
            std::optional<T> made = make_();
            if (!made) return;
            std::lock_guard lock(mu_);
            ready_ = std::move(made);
        }
    }

    const pid_t owner_;
    std::function<std::optional<T>()> make_;
    std::mutex mu_;
    std::condition_variable wanted_;
    std::optional<T> ready_;
};

}  // namespace mw_compute::local
