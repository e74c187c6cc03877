#include "services/config_edits.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "services/state.hpp"
#include "mw_core/exit_flush.hpp"

namespace marrowfen::api {

struct ConfigEdits::Pending {
    std::filesystem::path path;
    mw_core::Config fallback;
    Change change;
    std::optional<Outcome> outcome;  // set before `done`
    std::atomic<bool> done = false;
};

struct ConfigEdits::Impl {
    std::mutex m;
    std::condition_variable idle;
    std::deque<std::shared_ptr<Pending>> waiting;
    bool running = false;
    boost::asio::thread_pool thread{1};

    // On the edits' thread: edits until nothing waits, oldest first.
    void drain() {
        for (;;) {
            std::shared_ptr<Pending> next;
            {
                std::lock_guard g(m);
                if (waiting.empty()) {
                    running = false;
                    idle.notify_all();
                    return;
                }
                next = std::move(waiting.front());
                waiting.pop_front();
            }
            next->outcome = mw_core::config::update_file(next->path, next->fallback, next->change);
            next->done.store(true, std::memory_order_release);
        }
    }

    void flush() {
        std::unique_lock g(m);
        idle.wait(g, [&] { return !running; });
    }
};

ConfigEdits::ConfigEdits() : impl_(std::make_shared<Impl>()) {
    // The daemon ends without destroying its state: what was handed over is written first.
    std::weak_ptr<Impl> weak = impl_;
    exit_ticket_ = mw_core::exit_flush::add([weak] {
        if (auto impl = weak.lock()) impl->flush();
    });
}

ConfigEdits::~ConfigEdits() {
    mw_core::exit_flush::remove(exit_ticket_);
    impl_->flush();
    impl_->thread.join();
}

std::shared_ptr<ConfigEdits::Pending> ConfigEdits::submit(std::filesystem::path path, mw_core::Config fallback,
                                                          Change change) {
    auto pending = std::make_shared<Pending>();
    pending->path = std::move(path);
    pending->fallback = std::move(fallback);
    pending->change = std::move(change);
    std::lock_guard g(impl_->m);
    impl_->waiting.push_back(pending);
    if (!impl_->running) {
        impl_->running = true;
        boost::asio::post(impl_->thread, [impl = impl_] { impl->drain(); });
    }
    return pending;
}

boost::asio::awaitable<ConfigEdits::Outcome> ConfigEdits::outcome(std::shared_ptr<Pending> pending) {
    // Short pauses rather than a wake-up: an edit takes a few milliseconds, and edits are rare.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (!pending->done.load(std::memory_order_acquire)) {
        pause.expires_after(std::chrono::milliseconds(2));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return *pending->outcome;
}

std::shared_ptr<ConfigEdits::Pending> edit_config(AppState& state, ConfigEdits::Change change) {
    return state.config_edits->submit(state.config_path, state.config, std::move(change));
}

}  // namespace marrowfen::api
