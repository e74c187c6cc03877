#pragma once
// Yamux stream multiplexing over the secure channel: 12-byte frame headers, stream ids by role
// (dialer odd, listener even), receive windows of 256 KiB that grow while the path holds more
// than they let through, credit-based flow control, SYN/ACK carried on data or window-update
// frames, ping echo, go-away, and a bounded number of our own streams waiting for the remote's ACK.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "detail/duplex.hpp"
#include "mw_p2p/multiaddr.hpp"
#include "mw_p2p/peer_id.hpp"
#include "mw_p2p/stream.hpp"

namespace mw_p2p::yamux {

inline constexpr const char* protocol_id = "/yamux/1.0.0";
inline constexpr size_t header_len = 12;
inline constexpr uint32_t initial_window = 256 * 1024;
// A stream's receive window grows up to this while the remote keeps it full and we keep reading.
inline constexpr uint32_t max_stream_window = 16 * 1024 * 1024;
// What a connection's streams may grow in all, beyond their initial windows.
inline constexpr uint64_t max_session_growth = 32 * 1024 * 1024;
// Largest data payload we send: with its header it fills one Noise frame (65535 bytes less the tag).
inline constexpr size_t max_frame_payload = 65535 - 16 - header_len;
inline constexpr size_t max_ack_backlog = 256;
inline constexpr size_t max_inbound_streams = 512;

enum class Type : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
namespace flag {
inline constexpr uint16_t syn = 1, ack = 2, fin = 4, rst = 8;
}
namespace goaway {
inline constexpr uint32_t normal = 0, protocol_error = 1, internal_error = 2;
}

struct Header {
    Type type;
    uint16_t flags;
    uint32_t stream_id;
    uint32_t length;
};

// Nothing for an unknown version or type.
std::optional<Header> parse_header(std::span<const uint8_t, header_len> bytes);
void write_header(uint8_t* out, const Header& h);

class Session;

}  // namespace mw_p2p::yamux

namespace mw_p2p::detail {

// One Yamux stream. Its `in` holds received bytes not yet read.
class StreamCore final : public Duplex, public std::enable_shared_from_this<StreamCore> {
public:
    StreamCore(std::shared_ptr<yamux::Session> session, uint32_t id, bool outbound);
    ~StreamCore() override;

    asio::awaitable<Result<void>> fill() override;
    asio::awaitable<Result<void>> write(std::span<const uint8_t> data) override;
    void close() override { reset(); }

    void close_write();
    void reset();
    void set_timeout(std::chrono::milliseconds t);
    // The last handle is gone: finish writing, discard further input.
    void release();
    // Grants the remote more window once half of it has been read.
    void after_read();
    // Data that arrives while `in` is empty goes into `buf` first, until it is full; a later call
    // ends that and gives how much went there.
    size_t read_into(std::span<uint8_t> buf);

    uint32_t id() const { return id_; }
    // How much the remote may have sent and we not yet read.
    uint32_t receive_window() const { return window_; }
    // The remote closed its side and everything it sent was read.
    bool eof() const { return remote_closed_ && !error_ && in.empty(); }
    bool finished() const { return reset_ || (local_closed_ && remote_closed_); }

    // Set by the swarm once the protocol is negotiated.
    std::string protocol;
    PeerId peer;
    Multiaddr remote_addr;
    ConnectionId connection = 0;
    bool keep_alive = true;  // counts against the connection's idleness

private:
    friend class yamux::Session;
    void fail_with(P2pError e);
    void abort(P2pError e);
    void clear_deadline();

    std::shared_ptr<yamux::Session> session_;
    uint32_t id_;
    bool outbound_;
    bool acked_ = false;
    bool local_closed_ = false;
    bool remote_closed_ = false;
    bool reset_ = false;
    bool released_ = false;
    std::optional<P2pError> error_;
    std::span<uint8_t> direct_;  // a waiting reader's buffer
    size_t direct_got_ = 0;
    uint64_t send_window_ = yamux::initial_window;
    uint32_t window_ = yamux::initial_window;  // our receive window
    uint32_t credit_ = yamux::initial_window;  // what the remote may still send
    Signal readable_;
    Signal writable_;
    // When set, the stream times out then; the session's timer holds it.
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace mw_p2p::detail

namespace mw_p2p::yamux {

class Session : public std::enable_shared_from_this<Session> {
public:
    using InboundFn = std::function<void(std::shared_ptr<detail::StreamCore>)>;
    using ClosedFn = std::function<void(std::optional<P2pError>)>;

    Session(asio::any_io_executor ex, std::unique_ptr<detail::Duplex> io, bool client);
    // Spawns the reader and writer tasks.
    void start(InboundFn on_inbound, ClosedFn on_closed, std::function<void()> on_streams_changed);
    asio::awaitable<Result<std::shared_ptr<detail::StreamCore>>> open();
    // Go-away, flush, and close the connection. With `cause`, streams fail at once with it and
    // only the go-away (protocol or internal error) is still flushed.
    void close(std::optional<P2pError> cause = std::nullopt);
    // Closes at once, without flushing (for when the io_context may not run again).
    void abort(P2pError cause) { finish(std::move(cause)); }
    bool closed() const { return closed_; }
    // Closed, or closing once what is queued has gone out.
    bool closing() const { return closing_ || closed_; }
    // Open streams that keep the connection alive.
    size_t busy_streams() const;
    // Since when no stream has kept the connection busy; nothing while one does.
    std::optional<std::chrono::steady_clock::time_point> idle_since() const {
        if (busy_streams() > 0) return std::nullopt;
        return last_change_;
    }
    // Calls `on_idle` once no stream has kept the connection busy for `timeout` since the stream
    // set last changed (an open, an end, a stream let go).
    void set_idle_timeout(std::chrono::milliseconds timeout, std::function<void()> on_idle);
    // How many waits the connection's timer has begun: stream deadlines and the idle check
    // share it, and it is armed only for the earliest of them.
    size_t timer_waits() const { return timer_waits_; }
    // Whether the timer waits at all: with no deadline left it does not.
    bool timer_armed() const { return armed_ != TimePoint::max(); }
    asio::any_io_executor executor() const { return ex_; }

private:
    friend class detail::StreamCore;
    // Each task holds the session alive while it runs.
    asio::awaitable<void> reader(std::shared_ptr<Session> self);
    asio::awaitable<void> writer(std::shared_ptr<Session> self);
    Result<void> on_frame(const Header& h, std::span<const uint8_t> payload);
    void enqueue(const Header& h, std::span<const uint8_t> payload = {});
    // Largest frame body the reader takes in for `h`.
    size_t body_limit(const Header& h) const;
    // Window tuning: counts received bytes while our ping is out, and sends the next ping when
    // the remote has a quarter of a stream's window or more on its way.
    void measure(size_t received, bool window_in_use);
    void on_ping_answer(uint32_t opaque);
    // Raises a stream's receive window toward `stream_window_`.
    void grow(detail::StreamCore& s);
    asio::awaitable<void> wait_drained();
    // One flush of what is staged, by whichever task runs it; flushes never overlap. A failure
    // finishes the session.
    asio::awaitable<Result<void>> flush();
    void remove(uint32_t id);
    void finish(std::optional<P2pError> cause);
    // The stream set changed: restarts the idle period.
    void streams_changed();
    // Deadlines on the connection's timer; id 0 is the idle check, others are streams.
    using TimePoint = std::chrono::steady_clock::time_point;
    void schedule(TimePoint at, uint32_t id);
    void unschedule(TimePoint at, uint32_t id) { deadlines_.erase({at, id}); }
    // With no deadline left the pending wait would only wake the connection for nothing.
    void disarm_if_unneeded();
    void arm();
    void on_timer();
    void check_idle(TimePoint now);

    asio::any_io_executor ex_;
    std::unique_ptr<detail::Duplex> io_;
    bool client_;
    uint32_t next_id_;
    std::map<uint32_t, std::shared_ptr<detail::StreamCore>> streams_;
    size_t unacked_ = 0;
    size_t inbound_ = 0;
    bool closed_ = false;
    bool closing_ = false;
    bool remote_goaway_ = false;
    // Window tuning: the bytes that arrive between our ping and its answer are what the path
    // holds; while they fill most of a stream's window, the window is what limits the stream.
    uint32_t stream_window_ = initial_window;
    uint64_t growth_ = 0;  // sum over the streams of their window beyond the initial size
    std::optional<uint32_t> probe_;
    uint32_t last_probe_ = 0;
    uint64_t probe_bytes_ = 0;
    std::chrono::steady_clock::time_point next_probe_{};
    bool flushing_ = false;
    size_t self_flushed_ = 0;  // flushed by writers themselves since they last let others run
    detail::Signal out_ready_;
    detail::Signal drained_;
    detail::Signal backlog_;
    asio::steady_timer flush_deadline_;
    std::set<std::pair<TimePoint, uint32_t>> deadlines_;
    asio::steady_timer timer_;
    TimePoint armed_ = TimePoint::max();  // when the pending wait of `timer_` ends
    size_t timer_waits_ = 0;
    std::chrono::milliseconds idle_timeout_{0};
    std::function<void()> on_idle_;
    TimePoint last_change_{};
    bool idle_queued_ = false;
    std::optional<P2pError> cause_;  // why the session is closing, when not by choice
    InboundFn on_inbound_;
    ClosedFn on_closed_;
    std::function<void()> on_streams_changed_;
};

}  // namespace mw_p2p::yamux
