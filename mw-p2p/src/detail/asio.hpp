#pragma once
// Asio pieces shared by the stack's sources (kept out of the public headers).
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace mw_p2p::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// A wake-up for coroutines on one strand: waiters re-check their condition after every wake.
// Waiting and notifying happen on the same strand, so no wake-up is lost between check and wait.
// A notify queues each waiting coroutine's resumption once and costs nothing when none waits;
// no timer or reactor is involved, so frames that notify do not wake other threads.
class Signal {
public:
    explicit Signal(const asio::any_io_executor&) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    // Waiters still there resume, as a destroyed timer's would.
    ~Signal() { notify(); }

    asio::awaitable<void> wait() {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [this](auto handler) { add(std::move(handler)); }, asio::use_awaitable);
    }
    void notify() {
        // Posting never runs a handler inline, so nothing re-enters here meanwhile.
        for (auto& w : waiters_) {
            if (!w.resume) continue;
            if (w.slot.is_connected()) w.slot.clear();
            asio::post(std::move(*w.resume));
        }
        waiters_.clear();
    }

private:
    using Resume = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
    struct Waiter {
        uint64_t id;
        asio::cancellation_slot slot;
        std::optional<Resume> resume;  // empty once cancelled
    };

    void add(Resume resume) {
        const uint64_t id = next_id_++;
        auto slot = asio::get_associated_cancellation_slot(resume);
        // A wait inside `a || b` ends when the other side wins.
        if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel(id); });
        waiters_.push_back({id, slot, std::move(resume)});
    }
    void cancel(uint64_t id) {
        for (auto& w : waiters_) {
            if (w.id != id || !w.resume) continue;
            Resume resume = std::move(*w.resume);
            w.resume.reset();
            asio::post(std::move(resume));
            return;
        }
    }

    std::vector<Waiter> waiters_;
    uint64_t next_id_ = 0;
};

}  // namespace mw_p2p::detail
