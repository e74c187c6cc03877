#include "mw_runner/job_folder.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace mw_compute::runner {
namespace {

namespace fs = std::filesystem;

// One thread removes every discarded folder in turn, and does the rest of the clean-up handed to
// it; it lives as long as the program.
class Remover {
public:
    static Remover& get() {
        static std::mutex guard;
        static Remover* current = nullptr;
        std::lock_guard lock(guard);
        // A forked copy of the program has no remover thread: it starts its own.
        if (!current || current->owner_ != ::getpid()) current = new Remover();
        return *current;
    }

    void push(std::move_only_function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        ++pending_;
        wake_.notify_all();
    }

    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return pending_ == 0; });
    }

private:
    Remover() : owner_(::getpid()) {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        for (;;) {
            std::move_only_function<void()> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
            std::lock_guard lock(mutex_);
            if (--pending_ == 0) idle_.notify_all();
        }
    }

    pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::move_only_function<void()>> queue_;
    size_t pending_ = 0;
};

}  // namespace

bool remove_job_folder(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!fs::exists(fs::symlink_status(dir, ec))) return true;
    // Give every folder back its owner's rights, then try again.
    std::vector<fs::path> stack{dir};
    while (!stack.empty()) {
        fs::path folder = std::move(stack.back());
        stack.pop_back();
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            if (it->is_directory(sec) && !it->is_symlink(sec)) stack.push_back(it->path());
        }
        ec.clear();
    }
    fs::remove_all(dir, ec);
    return !fs::exists(fs::symlink_status(dir, ec));
}

fs::path discarded_name(const fs::path& dir) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // ".." never occurs in a job id, so no job's folder can ever take this name.
    return dir.parent_path() / fmt::format(".{}..removing-{:016x}", dir.filename().string(), rng());
}

bool discard_job_folder(const fs::path& dir) {
    const fs::path hidden = discarded_name(dir);
    std::error_code ec;
    fs::rename(dir, hidden, ec);
    if (ec) return remove_job_folder(dir);
    Remover::get().push([hidden] { remove_job_folder(hidden); });
    return true;
}

void after_the_job(std::move_only_function<void()> work) { Remover::get().push(std::move(work)); }

void wait_for_discarded_folders() { Remover::get().wait_idle(); }

}  // namespace mw_compute::runner
