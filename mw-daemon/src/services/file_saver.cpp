#include "mw_daemon/services/file_saver.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "mw_core/exit_flush.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"

namespace marrowfen::api {

struct FileSaver::Impl {
    struct Job {
        Write write;
        Failed failed;
    };
    std::mutex m;
    std::condition_variable idle;
    std::map<std::filesystem::path, Job> waiting;
    bool running = false;
    boost::asio::thread_pool thread{1};

    // On the saver's thread: writes until nothing waits.
    void drain() {
        for (;;) {
            std::map<std::filesystem::path, Job> batch;
            {
                std::lock_guard g(m);
                if (waiting.empty()) {
                    running = false;
                    idle.notify_all();
                    return;
                }
                batch.swap(waiting);
            }
            for (auto& [path, job] : batch) {
                auto done = job.write();
                if (done) continue;
                mw_core::log::warn("marrowfen::api", "Failed to save {}: {}", path.string(),
                                   mw_core::fs::describe(done.error()));
                if (job.failed) job.failed();
            }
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

void FileSaver::submit(std::filesystem::path path, Write write, Failed failed) {
    std::lock_guard g(impl_->m);
    impl_->waiting.insert_or_assign(std::move(path), Impl::Job{std::move(write), std::move(failed)});
    if (impl_->running) return;
    impl_->running = true;
    boost::asio::post(impl_->thread, [impl = impl_] { impl->drain(); });
}

void FileSaver::flush() {
    std::unique_lock g(impl_->m);
    impl_->idle.wait(g, [&] { return !impl_->running; });
}

}  // namespace marrowfen::api
