#include "services/file_saver.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mw_core/exit_flush.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"

namespace marrowfen::api {

struct FileSaver::Impl {
    struct Job {
        Write write;
        Failed failed;
        uint64_t ticket = 0;
    };
    std::mutex m;
    std::condition_variable idle;
    std::map<std::filesystem::path, Job> waiting;
    bool running = false;
    uint64_t handed = 0;                // tickets given so far
    std::atomic<uint64_t> written = 0;  // every ticket up to this one is done
    boost::asio::thread_pool thread{1};

    // On the saver's thread: writes until nothing waits.
    void drain() {
        for (;;) {
            std::map<std::filesystem::path, Job> batch;
            uint64_t through = 0;
            {
                std::lock_guard g(m);
                if (waiting.empty()) {
                    running = false;
                    idle.notify_all();
                    return;
                }
                batch.swap(waiting);
                // A replaced job's ticket is covered by the one that replaced it.
                through = handed;
            }
            for (auto& [path, job] : batch) {
                auto done = job.write();
                if (done) continue;
                mw_core::log::warn("marrowfen::api", "Failed to save {}: {}", path.string(),
                                   mw_core::fs::describe(done.error()));
                if (job.failed) job.failed();
            }
            written.store(through, std::memory_order_release);
        }
    }
};

FileSaver::FileSaver() : impl_(std::make_shared<Impl>()) {
    // The daemon ends without destroying its state: what was handed over is written first.
    std::weak_ptr<Impl> weak = impl_;
    exit_ticket_ = mw_core::exit_flush::add([weak] {
        if (auto impl = weak.lock()) {
            std::unique_lock g(impl->m);
            impl->idle.wait(g, [&] { return !impl->running; });
        }
    });
}

FileSaver::~FileSaver() {
    mw_core::exit_flush::remove(exit_ticket_);
    flush();
    impl_->thread.join();
}

uint64_t FileSaver::submit(std::filesystem::path path, Write write, Failed failed) {
    std::lock_guard g(impl_->m);
    const uint64_t ticket = ++impl_->handed;
    impl_->waiting.insert_or_assign(std::move(path), Impl::Job{std::move(write), std::move(failed), ticket});
    if (!impl_->running) {
        impl_->running = true;
        boost::asio::post(impl_->thread, [impl = impl_] { impl->drain(); });
    }
    return ticket;
}

uint64_t FileSaver::last_ticket() const {
    std::lock_guard g(impl_->m);
    return impl_->handed;
}

bool FileSaver::done(uint64_t ticket) const { return impl_->written.load(std::memory_order_acquire) >= ticket; }

boost::asio::awaitable<void> FileSaver::written(uint64_t ticket) const {
    // Short pauses rather than a wake-up: a save takes a few milliseconds, and the callers are
    // rare (a booking about to be answered).
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (!done(ticket)) {
        pause.expires_after(std::chrono::milliseconds(2));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

void FileSaver::flush() {
    std::unique_lock g(impl_->m);
    impl_->idle.wait(g, [&] { return !impl_->running; });
}

}  // namespace marrowfen::api
