#pragma once
// A connection of the API's HTTP server as its parts share it: its phase and deadline, which the
// server's watchdog acts on, the reads and writes that push the deadline out while bytes move,
// and the body of the request it carries. Private to http/server.cpp and http/request_body.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/address_slots.hpp"
#include "mw_daemon/http/router.hpp"

namespace marrowfen::api::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;


constexpr auto kWriteTimeout = 60s;  // per write of an answer
// A request body still arriving keeps its request alive this long after each piece: a large
// upload on a slow link is cut when it stops moving, not when the request time-out has passed.
constexpr auto kBodyIdleTimeout = 60s;

using Clock = std::chrono::steady_clock;

inline int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// What a connection is waiting for; the watchdog acts on a passed deadline by phase.
enum class Phase : uint8_t {
    Fresh,   // accepted, no byte of its first head yet
    Idle,    // between requests, nothing buffered
    Head,    // reading a request head
    Busy,    // in the guards and the route (the request's time-out)
    Write,   // writing an answer
    Stream,  // waiting for the next piece of a streamed answer: no deadline
    Linger,  // draining unread input before the close
};

inline bool evictable(Phase p) { return p == Phase::Fresh || p == Phase::Idle; }

struct Connection {
    Connection(tcp::socket s, AddressSlots::Slot sl, std::string from)
        : socket(std::move(s)), slot(std::move(sl)), address(std::move(from)) {}
    tcp::socket socket;
    AddressSlots::Slot slot;  // its place among its address's connections
    const std::string address;  // the source address it counts against
    // Written by the connection's own executor, read by the server's watchdog and accept loop.
    std::atomic<Phase> phase{Phase::Fresh};
    std::atomic<int64_t> deadline{kNever};
    std::atomic<int64_t> since{0};  // when the phase began
    std::atomic<bool> expiry_posted{false};
    std::atomic<bool> evicting{false};
    // Only on the connection's executor.
    bool expired = false;  // the current phase's deadline passed
    bool closing = false;  // drain started: finish the request in progress, then close
    asio::cancellation_signal cancel;  // cancels the handler when the request's time runs out
    std::atomic<size_t>* worker_load = nullptr;  // its worker's count of open connections

    ~Connection() { leave_worker(); }
    void leave_worker() {
        if (worker_load) worker_load->fetch_sub(1, std::memory_order_relaxed);
        worker_load = nullptr;
    }

    void enter(Phase p, Clock::time_point now, int64_t until) {
        expired = false;
        since.store(ticks(now), std::memory_order_relaxed);
        deadline.store(until, std::memory_order_relaxed);
        phase.store(p, std::memory_order_release);
    }
    void enter(Phase p, Clock::duration within) {
        auto now = Clock::now();
        enter(p, now, ticks(now + within));
    }
    // Pushes a running request's deadline out to at least `within` from now, never nearer; one
    // that has already passed stays passed.
    void extend(Clock::duration within) {
        const int64_t until = ticks(Clock::now() + within);
        int64_t cur = deadline.load(std::memory_order_relaxed);
        while (cur != kNever && cur < until &&
               !deadline.compare_exchange_weak(cur, until, std::memory_order_relaxed)) {
        }
    }
    void close_now() {
        boost::system::error_code ignore;
        socket.shutdown(tcp::socket::shutdown_both, ignore);
        socket.close(ignore);
    }
    // On the connection's executor: acts on the deadline when it has really passed.
    void expire_if_due() {
        expiry_posted.store(false, std::memory_order_relaxed);
        if (ticks(Clock::now()) < deadline.load(std::memory_order_relaxed)) return;
        expired = true;
        deadline.store(kNever, std::memory_order_relaxed);
        boost::system::error_code ignore;
        switch (phase.load(std::memory_order_relaxed)) {
            case Phase::Fresh:
            case Phase::Idle: close_now(); break;
            case Phase::Busy: cancel.emit(asio::cancellation_type::terminal); break;
            case Phase::Stream: break;
            default: socket.cancel(ignore); break;
        }
    }
};

// Reads the rest of a request body, each piece giving the request kBodyIdleTimeout more.
template <class Parser>
asio::awaitable<beast::error_code> read_body_moving(Connection& conn, beast::flat_buffer& buffer, Parser& parser) {
    while (!parser.is_done()) {
        auto [ec, n] = co_await http::async_read_some(conn.socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        conn.extend(kBodyIdleTimeout);
    }
    co_return beast::error_code{};
}

// Writes all of `buffers`, each piece that leaves giving the write kWriteTimeout more: a large
// answer to a slow reader is cut when it stops moving, not after a fixed time in all.
template <class Buffers>
asio::awaitable<boost::system::error_code> write_moving(Connection& conn, const Buffers& buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
        auto [ec, n] = co_await conn.socket.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        rest.consume(n);
        conn.extend(kWriteTimeout);
    }
    co_return boost::system::error_code{};
}

// The same for a whole answer through its serializer.
template <class Serializer>
asio::awaitable<boost::system::error_code> write_answer_moving(Connection& conn, Serializer& sr) {
    while (!sr.is_done()) {
        auto [ec, n] = co_await http::async_write_some(conn.socket, sr, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        conn.extend(kWriteTimeout);
    }
    co_return boost::system::error_code{};
}

// A request's body, read when its route asks for it: once, inside the request's time-out, under
// the route's limit, into memory or into a file. Lives on the frame of the request it belongs to.
struct RequestBody {
    RequestBody(Connection& c, beast::flat_buffer& b, http::request_parser<http::empty_body>& h, const Request& r)
        : conn(c), buffer(b), head(h), req(r), done(h.is_done()) {}
    Connection& conn;
    beast::flat_buffer& buffer;
    http::request_parser<http::empty_body>& head;  // moved into the body's parser by the read
    const Request& req;
    std::optional<size_t> limit = kBodyLimit;  // the route's, once it is known
    // What the first read gave, handed again to a later one.
    std::optional<std::expected<std::string, Response>> taken;
    bool done;          // read to its end, or there was none
    bool cut = false;   // the connection is no longer in a known state

    bool declared_over(uint64_t max) const { return head.content_length() && *head.content_length() > max; }
    bool expects_continue() const {
        auto expect = req.header("expect");
        return expect && beast::iequals(*expect, "100-continue");
    }
    std::unexpected<Response> refuse(Response r) {
        cut = true;
        taken = std::unexpected(r);
        return std::unexpected(std::move(r));
    }
};

// Gives the request its readers of `b`. They hold only a pointer: a capture that small is kept
// inside the std::function, with no allocation per request.
void lend_body(Request& req, RequestBody& b);

}  // namespace marrowfen::api::serving
