#pragma once
// Asio pieces shared by the stack's sources (kept out of the public headers).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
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
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() { co_await timer_.async_wait(use_nothrow); }
    // True when `deadline` passed, false when woken by `notify` first.
    asio::awaitable<bool> wait_until(asio::steady_timer::time_point deadline) {
        timer_.expires_at(deadline);
        auto [ec] = co_await timer_.async_wait(use_nothrow);
        timer_.expires_at(asio::steady_timer::time_point::max());
        co_return !ec;
    }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace mw_p2p::detail
