#include "yamux.hpp"

#include <cstring>

#include <boost/asio/post.hpp>

#include "mw_core/log.hpp"

namespace mw_p2p::yamux {

namespace {
// Writers wait once this much is queued for the socket (plaintext waiting, batches being sealed,
// frames sealed): enough for the cipher thread to seal the next batches while the socket takes
// the one before them, and on one core few enough flushes (each a send and a round through the
// scheduler) for a bulk stream.
constexpr size_t high_water = 1024 * 1024;
// After a measurement that did not grow the windows, the next waits this long: short, so that
// a bulk stream reaches its window within a few round trips of starting.
constexpr auto probe_pause = std::chrono::milliseconds(5);
// The reader lets the streams run after this many payload bytes.
constexpr size_t read_burst = 64 * 1024;
// A writer that flushes the queue itself lets the other tasks run after this many bytes.
constexpr size_t write_burst = 4 * 1024 * 1024;
constexpr const char* log_target = "mw_p2p::yamux";

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
P2pError protocol_error(std::string m) { return P2pError(P2pError::Kind::Invalid, "yamux: " + std::move(m)); }
}  // namespace

std::optional<Header> parse_header(std::span<const uint8_t, header_len> b) {
    if (b[0] != 0 || b[1] > 3) return std::nullopt;
    return Header{static_cast<Type>(b[1]), static_cast<uint16_t>((b[2] << 8) | b[3]), be32(&b[4]), be32(&b[8])};
}

void write_header(uint8_t* out, const Header& h) {
    out[0] = 0;
    out[1] = static_cast<uint8_t>(h.type);
    out[2] = static_cast<uint8_t>(h.flags >> 8);
    out[3] = static_cast<uint8_t>(h.flags);
    put32(out + 4, h.stream_id);
    put32(out + 8, h.length);
}

Session::Session(asio::any_io_executor ex, std::unique_ptr<detail::Duplex> io, bool client)
    : ex_(ex), io_(std::move(io)), client_(client), next_id_(client ? 1 : 2), out_ready_(ex), drained_(ex),
      backlog_(ex), flush_deadline_(ex), timer_(ex) {}

void Session::start(InboundFn on_inbound, ClosedFn on_closed, std::function<void()> on_streams_changed) {
    on_inbound_ = std::move(on_inbound);
    on_closed_ = std::move(on_closed);
    on_streams_changed_ = std::move(on_streams_changed);
    auto self = shared_from_this();
    asio::co_spawn(ex_, reader(self), asio::detached);
    asio::co_spawn(ex_, writer(self), asio::detached);
}

size_t Session::busy_streams() const {
    size_t n = 0;
    for (auto& [id, s] : streams_)
        if (s->keep_alive) ++n;
    return n;
}

void Session::set_idle_timeout(std::chrono::milliseconds timeout, std::function<void()> on_idle) {
    idle_timeout_ = std::max(timeout, std::chrono::milliseconds(0));
    on_idle_ = std::move(on_idle);
    streams_changed();
}

void Session::streams_changed() {
    if (on_idle_) {
        last_change_ = std::chrono::steady_clock::now();
        // A check already queued finds the later change and queues itself again.
        if (!idle_queued_ && busy_streams() == 0) {
            idle_queued_ = true;
            schedule(last_change_ + idle_timeout_, 0);
        }
    }
    if (on_streams_changed_) on_streams_changed_();
}

void Session::schedule(TimePoint at, uint32_t id) {
    deadlines_.insert({at, id});
    arm();
}

void Session::arm() {
    if (closed_ || deadlines_.empty()) return;
    TimePoint first = deadlines_.begin()->first;
    // A wait that ends sooner arms the timer again for what is left when it ends.
    if (first >= armed_) return;
    armed_ = first;
    ++timer_waits_;
    // Replaces a wait for a later time, which ends with operation_aborted.
    timer_.expires_at(first);
    std::weak_ptr<Session> weak = shared_from_this();
    timer_.async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_timer();
    });
}

void Session::disarm_if_unneeded() {
    if (!deadlines_.empty() || armed_ == TimePoint::max()) return;
    armed_ = TimePoint::max();
    timer_.cancel();
}

void Session::on_timer() {
    armed_ = TimePoint::max();
    const auto now = std::chrono::steady_clock::now();
    while (!closed_ && !deadlines_.empty() && deadlines_.begin()->first <= now) {
        uint32_t id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        if (id == 0) {
            check_idle(now);
            continue;
        }
        auto it = streams_.find(id);
        if (it == streams_.end()) continue;
        auto s = it->second;
        s->deadline_.reset();
        s->abort(P2pError(P2pError::Kind::Timeout, "stream timed out"));
    }
    arm();
}

void Session::check_idle(TimePoint now) {
    idle_queued_ = false;
    // A busy stream's end queues the next check.
    if (closing_ || busy_streams() > 0) return;
    TimePoint due = last_change_ + idle_timeout_;
    if (now < due) {
        idle_queued_ = true;
        deadlines_.insert({due, 0});
        return;
    }
    // A copy: the call may close the session, which lets go of the callback.
    if (auto fn = on_idle_) fn();
}

void Session::enqueue(const Header& h, std::span<const uint8_t> payload) {
    if (closed_) return;
    uint8_t head[header_len];
    write_header(head, h);
    io_->stage(head, payload);
    out_ready_.notify();
}

asio::awaitable<void> Session::wait_drained() {
    while (!closed_ && io_->staged() > high_water) {
        if (flushing_) {
            co_await drained_.wait();
            continue;
        }
        // The writer that filled the queue flushes it itself: handing it to the writer task and
        // back costs two rounds through the scheduler for every flush of a bulk stream.
        self_flushed_ += io_->staged();
        auto r = co_await flush();
        if (!r) co_return;
        // Now and then the other tasks run, as they would while the socket is full.
        if (self_flushed_ >= write_burst) {
            self_flushed_ = 0;
            co_await asio::post(ex_, asio::use_awaitable);
        }
    }
}

asio::awaitable<Result<void>> Session::flush() {
    flushing_ = true;
    // Waiting writers resume after the flush below has taken what is staged.
    drained_.notify();
    auto r = co_await io_->flush();
    flushing_ = false;
    if (!r) finish(cause_ ? cause_ : std::optional(r.error()));
    // The writer task waits while another flush runs.
    out_ready_.notify();
    co_return r;
}

asio::awaitable<void> Session::writer([[maybe_unused]] std::shared_ptr<Session> self) {
    for (;;) {
        while (!closed_ && (flushing_ || (io_->staged() == 0 && !closing_))) co_await out_ready_.wait();
        if (closed_) co_return;
        if (io_->staged() == 0 && closing_) break;
        auto r = co_await flush();
        if (!r) co_return;
    }
    finish(cause_);
}

asio::awaitable<void> Session::reader([[maybe_unused]] std::shared_ptr<Session> self) {
    auto& in = io_->in;
    size_t since_yield = 0;
    for (;;) {
        if (since_yield >= read_burst) {
            since_yield = 0;
            co_await asio::post(ex_, asio::use_awaitable);
            if (closed_) co_return;
        }
        auto r = co_await io_->fill_to(header_len);
        if (closed_) co_return;
        if (!r) {
            if (closing_) {
                finish(cause_);
            } else if (r.error().kind == P2pError::Kind::Closed) {
                // The remote ended the connection: flush what is queued, then close.
                close(r.error());
            } else {
                finish(r.error());
            }
            co_return;
        }
        auto h = parse_header(std::span<const uint8_t, header_len>(in.data(), header_len));
        if (!h) {
            close(protocol_error("bad frame header"));
            co_return;
        }
        size_t body = h->type == Type::Data ? h->length : 0;
        if (body > body_limit(*h)) {
            close(protocol_error("data frame larger than the window"));
            co_return;
        }
        if (body) {
            r = co_await io_->fill_to(header_len + body);
            if (closed_) co_return;
            if (!r) {
                finish(r.error());
                co_return;
            }
        }
        since_yield += body;
        auto res = on_frame(*h, {in.data() + header_len, body});
        if (closed_) co_return;
        in.consume(header_len + body);
        if (!res) {
            close(res.error());
            co_return;
        }
    }
}

size_t Session::body_limit(const Header& h) const {
    auto it = streams_.find(h.stream_id);
    return it == streams_.end() ? initial_window : std::max<size_t>(initial_window, it->second->credit_);
}

void Session::measure(size_t received, bool window_in_use) {
    if (stream_window_ >= max_stream_window) return;
    if (probe_) {
        probe_bytes_ += received;
        return;
    }
    // Small messages that leave the window nearly whole cannot be held up by it.
    if (!window_in_use) return;
    auto now = std::chrono::steady_clock::now();
    if (now < next_probe_) return;
    probe_ = ++last_probe_;
    probe_bytes_ = 0;
    enqueue({Type::Ping, flag::syn, 0, *probe_});
}

void Session::on_ping_answer(uint32_t opaque) {
    if (!probe_ || opaque != *probe_) return;
    probe_.reset();
    if (probe_bytes_ * 3 >= uint64_t(stream_window_) * 2) {
        // Most of a window was on its way: double what the path was seen to hold.
        stream_window_ = static_cast<uint32_t>(
            std::min<uint64_t>(max_stream_window, std::max<uint64_t>(stream_window_, 2 * probe_bytes_)));
        next_probe_ = {};
    } else {
        next_probe_ = std::chrono::steady_clock::now() + probe_pause;
    }
}

void Session::grow(detail::StreamCore& s) {
    if (s.window_ >= stream_window_ || s.released_) return;
    // A reader that falls behind keeps its window: growing it would only buffer more.
    if (s.in.size() > s.window_ / 4) return;
    uint64_t add = std::min<uint64_t>(stream_window_ - s.window_, max_session_growth - growth_);
    s.window_ += static_cast<uint32_t>(add);
    growth_ += add;
}

Result<void> Session::on_frame(const Header& h, std::span<const uint8_t> payload) {
    if (h.type == Type::Ping) {
        if (h.flags & flag::syn) enqueue({Type::Ping, flag::ack, 0, h.length});
        else if (h.flags & flag::ack) on_ping_answer(h.length);
        return {};
    }
    if (h.type == Type::GoAway) {
        remote_goaway_ = true;
        if (streams_.empty()) close();
        return {};
    }
    if (h.stream_id == 0) return std::unexpected(protocol_error("stream frame on stream 0"));
    std::shared_ptr<detail::StreamCore> s;
    if (h.flags & flag::syn) {
        bool ours = (h.stream_id % 2 == 1) == client_;
        if (ours) return std::unexpected(protocol_error("SYN with a stream id of our role"));
        if (streams_.count(h.stream_id)) return std::unexpected(protocol_error("SYN for an open stream"));
        if (closing_ || inbound_ >= max_inbound_streams) {
            enqueue({Type::WindowUpdate, flag::rst, h.stream_id, 0});
            return {};
        }
        s = std::make_shared<detail::StreamCore>(shared_from_this(), h.stream_id, false);
        s->acked_ = true;
        streams_[h.stream_id] = s;
        ++inbound_;
        enqueue({Type::WindowUpdate, flag::ack, h.stream_id, 0});
        streams_changed();
        if (on_inbound_) on_inbound_(s);
    } else {
        auto it = streams_.find(h.stream_id);
        if (it == streams_.end()) return {};  // a stream we already dropped
        s = it->second;
    }
    if ((h.flags & flag::ack) && s->outbound_ && !s->acked_) {
        s->acked_ = true;
        --unacked_;
        backlog_.notify();
    }
    if (h.type == Type::Data && !payload.empty()) {
        if (payload.size() > s->credit_) return std::unexpected(protocol_error("data beyond the receive window"));
        s->credit_ -= static_cast<uint32_t>(payload.size());
        measure(payload.size(), s->credit_ <= s->window_ - s->window_ / 4);
        if (!s->released_ && !s->remote_closed_ && !s->reset_) {
            if (s->in.empty() && s->direct_got_ < s->direct_.size()) {
                size_t n = std::min(payload.size(), s->direct_.size() - s->direct_got_);
                std::memcpy(s->direct_.data() + s->direct_got_, payload.data(), n);
                s->direct_got_ += n;
                payload = payload.subspan(n);
            }
            s->in.append(payload);
            s->readable_.notify();
        } else {
            s->after_read();
        }
    } else if (h.type == Type::WindowUpdate && h.length) {
        s->send_window_ += h.length;
        s->writable_.notify();
    }
    if (h.flags & flag::rst) {
        s->reset_ = true;
        s->fail_with(P2pError(P2pError::Kind::Reset, "stream reset by the remote"));
        remove(s->id_);
    } else if (h.flags & flag::fin) {
        s->remote_closed_ = true;
        s->readable_.notify();
        if (s->finished()) remove(s->id_);
    }
    return {};
}

asio::awaitable<Result<std::shared_ptr<detail::StreamCore>>> Session::open() {
    auto self = shared_from_this();
    while (!closed_ && !closing_ && unacked_ >= max_ack_backlog) co_await backlog_.wait();
    if (closed_ || closing_ || remote_goaway_) co_return fail(P2pError::Kind::Closed, "connection closed");
    uint32_t id = next_id_;
    next_id_ += 2;
    auto s = std::make_shared<detail::StreamCore>(shared_from_this(), id, true);
    streams_[id] = s;
    ++unacked_;
    enqueue({Type::WindowUpdate, flag::syn, id, 0});
    streams_changed();
    co_return s;
}

void Session::remove(uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto s = it->second;
    if (s->outbound_ && !s->acked_) {
        --unacked_;
        backlog_.notify();
    }
    if (!s->outbound_) --inbound_;
    growth_ -= s->window_ - initial_window;
    if (s->deadline_) {
        unschedule(*s->deadline_, id);
        s->deadline_.reset();
    }
    streams_.erase(it);
    streams_changed();
    disarm_if_unneeded();
    if (remote_goaway_ && streams_.empty()) close();
}

void Session::close(std::optional<P2pError> cause) {
    if (closed_) return;
    if (cause) {
        if (cause->kind != P2pError::Kind::Closed) mw_core::log::debug(log_target, "closing connection: {}", cause->message);
        if (!cause_) cause_ = cause;
        if (!closing_) {
            uint32_t code = cause->kind == P2pError::Kind::Invalid ? goaway::protocol_error
                            : cause->kind == P2pError::Kind::Closed ? goaway::normal
                                                                 : goaway::internal_error;
            enqueue({Type::GoAway, 0, 0, code});
        }
        // Streams learn of the failure now; only the go-away still goes out.
        auto streams = std::move(streams_);
        streams_.clear();
        for (auto& [id, s] : streams) s->fail_with(*cause);
        unacked_ = inbound_ = 0;
        backlog_.notify();
        drained_.notify();
    } else {
        if (closing_) return;
        enqueue({Type::GoAway, 0, 0, goaway::normal});
    }
    closing_ = true;
    out_ready_.notify();
    // A remote that does not read must not hold the connection open.
    flush_deadline_.expires_after(std::chrono::seconds(5));
    std::weak_ptr<Session> weak = shared_from_this();
    flush_deadline_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!ec && self) self->finish(self->cause_);
    });
}

void Session::finish(std::optional<P2pError> cause) {
    if (closed_) return;
    closed_ = true;
    flush_deadline_.cancel();
    timer_.cancel();
    deadlines_.clear();
    io_->close();
    P2pError e = cause.value_or(P2pError(P2pError::Kind::Closed, "connection closed"));
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) s->fail_with(e);
    out_ready_.notify();
    drained_.notify();
    backlog_.notify();
    if (on_closed_) {
        auto fn = std::move(on_closed_);
        on_closed_ = nullptr;
        fn(cause);
    }
    on_inbound_ = nullptr;
    on_streams_changed_ = nullptr;
    on_idle_ = nullptr;
}

}  // namespace mw_p2p::yamux

namespace mw_p2p::detail {

using yamux::flag::fin;
using yamux::flag::rst;
using yamux::Type;

StreamCore::StreamCore(std::shared_ptr<yamux::Session> session, uint32_t id, bool outbound)
    : session_(std::move(session)), id_(id), outbound_(outbound), readable_(session_->ex_), writable_(session_->ex_) {}

StreamCore::~StreamCore() = default;

void StreamCore::fail_with(P2pError e) {
    if (!error_) error_ = std::move(e);
    readable_.notify();
    writable_.notify();
    clear_deadline();
}

void StreamCore::after_read() {
    if (reset_ || remote_closed_ || session_->closed_) return;
    session_->grow(*this);
    uint64_t used = uint64_t(credit_) + in.size();
    if (used >= window_) return;
    uint32_t delta = static_cast<uint32_t>(window_ - used);
    if (delta < window_ / 4) return;
    credit_ += delta;
    session_->enqueue({Type::WindowUpdate, 0, id_, delta});
}

size_t StreamCore::read_into(std::span<uint8_t> buf) {
    size_t got = direct_got_;
    direct_ = buf;
    direct_got_ = 0;
    return got;
}

asio::awaitable<Result<void>> StreamCore::fill() {
    auto self = shared_from_this();
    size_t before = in.size();
    for (;;) {
        if (in.size() > before || direct_got_ > 0) co_return Result<void>{};
        if (error_) co_return std::unexpected(*error_);
        if (remote_closed_) co_return fail(P2pError::Kind::Closed, "stream closed by the remote");
        after_read();
        co_await readable_.wait();
    }
}

asio::awaitable<Result<void>> StreamCore::write(std::span<const uint8_t> data) {
    auto self = shared_from_this();
    while (!data.empty()) {
        if (error_) co_return std::unexpected(*error_);
        if (local_closed_) co_return fail(P2pError::Kind::Closed, "stream closed for writing");
        if (send_window_ == 0) {
            co_await writable_.wait();
            continue;
        }
        size_t n = std::min<size_t>({data.size(), static_cast<size_t>(send_window_), yamux::max_frame_payload});
        session_->enqueue({Type::Data, 0, id_, static_cast<uint32_t>(n)}, data.first(n));
        send_window_ -= n;
        data = data.subspan(n);
        co_await session_->wait_drained();
    }
    if (error_) co_return std::unexpected(*error_);
    co_return Result<void>{};
}

void StreamCore::close_write() {
    if (local_closed_ || reset_ || error_) return;
    local_closed_ = true;
    session_->enqueue({Type::WindowUpdate, fin, id_, 0});
    if (finished()) session_->remove(id_);
}

void StreamCore::reset() { abort(P2pError(P2pError::Kind::Reset, "stream reset")); }

void StreamCore::abort(P2pError e) {
    if (reset_ || finished()) return;
    reset_ = true;
    if (!error_) session_->enqueue({Type::WindowUpdate, rst, id_, 0});
    fail_with(std::move(e));
    session_->remove(id_);
}

void StreamCore::release() {
    released_ = true;
    in.clear();
    clear_deadline();
    if (error_ || reset_) return;
    close_write();
    after_read();
    keep_alive = false;
    session_->streams_changed();
}

void StreamCore::clear_deadline() {
    if (!deadline_) return;
    session_->unschedule(*deadline_, id_);
    deadline_.reset();
}

void StreamCore::set_timeout(std::chrono::milliseconds t) {
    clear_deadline();
    // A stream that ended, or failed, has nothing left to time out.
    if (t.count() <= 0 || error_ || finished()) {
        session_->disarm_if_unneeded();
        return;
    }
    deadline_ = std::chrono::steady_clock::now() + t;
    session_->schedule(*deadline_, id_);
}

}  // namespace mw_p2p::detail
