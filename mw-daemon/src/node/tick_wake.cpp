#include "node/tick_wake.hpp"

#include <charconv>
#include <cstdlib>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "services/loop_wake.hpp"

namespace asio = boost::asio;

namespace marrowfen::api {

// A channel with room for one wake: a full channel already holds one, so a further wake merges.
struct TickWake::Impl {
    explicit Impl(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

TickWake::TickWake(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
TickWake::~TickWake() = default;

void TickWake::notify() { (void)impl_->channel.try_send(boost::system::error_code{}); }

Loops loops_for(WorkNews news) {
    switch (news) {
        case WorkNews::JobsAdded: return {.worker = true, .submitter = true};
        case WorkNews::ForeignJobTaken: return {.worker = true};
        case WorkNews::SecondRunWanted: return {.submitter = true};
        case WorkNews::ResultBooked: return {.worker = true, .submitter = true};
        case WorkNews::RunEnded: return {.worker = true};
        case WorkNews::OffersAllTaken: return {.submitter = true};
        case WorkNews::FetchWanted:
        case WorkNews::SourceFound: return {.fetch = true};
    }
    return {};
}

void LoopWake::wake_for(WorkNews news) const {
    const Loops loops = loops_for(news);
    if (loops.submitter && submitter) submitter->notify();
    if (loops.worker && worker) worker->notify();
    if (loops.fetch && fetch) fetch->notify();
}

asio::awaitable<void> TickWake::wait_until(std::chrono::steady_clock::time_point when) {
    using namespace asio::experimental::awaitable_operators;
    auto tok = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    (void)co_await (impl_->channel.async_receive(tok) || timer.async_wait(tok));
    // A wake that came meanwhile is covered by the pass that follows now.
    (void)impl_->channel.try_receive([](boost::system::error_code) {});
}

std::optional<int64_t> test_env_secs(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::string_view s(v);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || n <= 0) return std::nullopt;
    return n;
}

void log_failed_pass(std::string_view task, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        mw_core::log::error("marrowfen::api", "{} pass ran out of memory; the next one runs as planned", task);
    } catch (const std::exception& e) {
        mw_core::log::error("marrowfen::api", "{} pass failed: {}; the next one runs as planned", task,
                            mw_core::sanitize_log(e.what()));
    } catch (...) {
        mw_core::log::error("marrowfen::api", "{} pass failed: unknown exception; the next one runs as planned", task);
    }
}

asio::awaitable<void> run_periodic_woken(std::chrono::steady_clock::duration period, std::shared_ptr<TickWake> wake,
                                         std::function<asio::awaitable<bool>()> pass, std::string task) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        bool more = false;
        // One failed pass must not end the task for good: the next one may well succeed.
        std::exception_ptr failed;
        try {
            more = co_await pass();
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) log_failed_pass(task, failed);
        // The mark this pass stood for, when it was due; a woken pass leaves the grid as it is.
        if (std::chrono::steady_clock::now() >= next) next += period;
        if (more) continue;
        co_await wake->wait_until(next);
    }
}

}  // namespace marrowfen::api
