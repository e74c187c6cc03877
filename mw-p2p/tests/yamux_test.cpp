// Yamux session behaviour against hand-written frames from the remote, and two sessions talking
// over an in-memory connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "pattern.hpp"
#include "yamux.hpp"

using namespace mw_p2p;
using namespace mw_p2p::yamux;

namespace {

// True when `deadline` passed before `s` was notified.
asio::awaitable<bool> wait_until(mw_p2p::detail::Signal& s, std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto r = co_await (s.wait() || timer.async_wait(mw_p2p::detail::use_nothrow));
    co_return r.index() == 1;
}

// The remote end: it sends its script step by step, each step once what we wrote so far lets
// it (a step gives nothing until then); what we write is collected.
using Step = std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>& written)>;

class ScriptedPipe final : public detail::Duplex {
public:
    ScriptedPipe(asio::any_io_executor ex, std::vector<Step> steps) : wrote_(ex), steps_(std::move(steps)) {}
    asio::awaitable<Result<void>> fill() override {
        while (next_ < steps_.size()) {
            if (auto bytes = steps_[next_](*written)) {
                ++next_;
                in.append(*bytes);
                co_return Result<void>{};
            }
            if (co_await wait_until(wrote_, std::chrono::steady_clock::now() + std::chrono::seconds(5))) break;
        }
        co_return fail(P2pError::Kind::Closed, "end");
    }
    asio::awaitable<Result<void>> write(std::span<const uint8_t> d) override {
        written->insert(written->end(), d.begin(), d.end());
        wrote_.notify();
        co_return Result<void>{};
    }
    void close() override { *closed = true; }
    std::shared_ptr<std::vector<uint8_t>> written = std::make_shared<std::vector<uint8_t>>();
    std::shared_ptr<bool> closed = std::make_shared<bool>(false);

private:
    detail::Signal wrote_;
    std::vector<Step> steps_;
    size_t next_ = 0;
};

std::vector<uint8_t> frame(Type t, uint16_t flags, uint32_t id, uint32_t len, std::string_view body = {}) {
    std::vector<uint8_t> out(header_len);
    write_header(out.data(), {t, flags, id, len});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Header> headers(const std::vector<uint8_t>& bytes) {
    std::vector<Header> out;
    for (size_t at = 0; at + header_len <= bytes.size();) {
        auto h = parse_header(std::span<const uint8_t, header_len>(bytes.data() + at, header_len)).value();
        out.push_back(h);
        at += header_len + (h.type == Type::Data ? h.length : 0);
    }
    return out;
}

struct Outcome {
    std::vector<Header> written;
    bool closed;
    std::optional<P2pError> cause;
    std::vector<std::string> received;  // per inbound stream, all bytes up to its end
};

asio::awaitable<void> drain(std::shared_ptr<detail::StreamCore> s, std::string* into) {
    for (;;) {
        auto r = co_await s->fill();
        into->append(reinterpret_cast<const char*>(s->in.data()), s->in.size());
        s->in.consume(s->in.size());
        s->after_read();
        if (!r) co_return;
    }
}

Outcome run_session(std::vector<Step> steps, bool client) {
    asio::io_context io;
    auto pipe = std::make_unique<ScriptedPipe>(io.get_executor(), std::move(steps));
    auto written = pipe->written;
    auto closed = pipe->closed;
    Outcome o;
    o.received.reserve(16);
    auto session = std::make_shared<Session>(io.get_executor(), std::move(pipe), client);
    auto ex = io.get_executor();
    session->start(
        [&o, ex](std::shared_ptr<detail::StreamCore> s) {
            o.received.emplace_back();
            asio::co_spawn(ex, drain(s, &o.received.back()), asio::detached);
        },
        [&o](std::optional<P2pError> cause) { o.cause = cause; }, [] {});
    io.run();
    o.written = headers(*written);
    o.closed = *closed;
    return o;
}

Outcome run_session(std::vector<uint8_t> input, bool client) {
    return run_session({[input](const std::vector<uint8_t>&) { return std::optional(input); }}, client);
}

}  // namespace

TEST(Yamux, InboundStreamWithSynOnDataAndFin) {
    auto o = run_session(cat({frame(Type::Data, flag::syn, 2, 5, "hello"), frame(Type::Data, flag::fin, 2, 3, "abc")}), true);
    ASSERT_EQ(o.received.size(), 1u);
    EXPECT_EQ(o.received[0], "helloabc");
    ASSERT_FALSE(o.written.empty());
    EXPECT_EQ(o.written[0].type, Type::WindowUpdate);
    EXPECT_EQ(o.written[0].flags, flag::ack);
    EXPECT_EQ(o.written[0].stream_id, 2u);
}

TEST(Yamux, PingIsEchoed) {
    auto o = run_session(frame(Type::Ping, flag::syn, 0, 0xabcdef), false);
    ASSERT_FALSE(o.written.empty());
    EXPECT_EQ(o.written[0].type, Type::Ping);
    EXPECT_EQ(o.written[0].flags, flag::ack);
    EXPECT_EQ(o.written[0].length, 0xabcdefu);
}

TEST(Yamux, ProtocolViolationsCloseTheSession) {
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        bool client;
    };
    std::vector<uint8_t> bad_version = frame(Type::Data, flag::syn, 2, 0);
    bad_version[0] = 1;
    std::string big(initial_window + 1, 'x');
    Case cases[] = {
        {"unknown version", bad_version, true},
        {"SYN with our own parity", frame(Type::WindowUpdate, flag::syn, 1, 0), true},
        {"SYN twice", cat({frame(Type::WindowUpdate, flag::syn, 2, 0), frame(Type::WindowUpdate, flag::syn, 2, 0)}), true},
        {"data beyond the window", frame(Type::Data, flag::syn, 2, static_cast<uint32_t>(big.size()), big), true},
        {"stream frame on id 0", frame(Type::Data, 0, 0, 0), false},
    };
    for (auto& c : cases) {
        auto o = run_session(c.input, c.client);
        EXPECT_TRUE(o.closed) << c.what;
        ASSERT_TRUE(o.cause) << c.what;
        EXPECT_EQ(o.cause->kind, P2pError::Kind::Invalid) << c.what;
        ASSERT_FALSE(o.written.empty()) << c.what;
        EXPECT_EQ(o.written.back().type, Type::GoAway) << c.what;
        EXPECT_EQ(o.written.back().length, goaway::protocol_error) << c.what;
    }
}

TEST(Yamux, ReadingGrantsTheWindowBack) {
    // The remote fills the whole window in 64 KiB frames; reading it must give credit back.
    std::vector<uint8_t> in = frame(Type::WindowUpdate, flag::syn, 2, 0);
    std::string chunk(64 * 1024, 'y');
    for (int i = 0; i < 4; ++i) {
        auto f = frame(Type::Data, 0, 2, static_cast<uint32_t>(chunk.size()), chunk);
        in.insert(in.end(), f.begin(), f.end());
    }
    auto o = run_session(in, true);
    ASSERT_EQ(o.received.size(), 1u);
    EXPECT_EQ(o.received[0].size(), initial_window);
    uint64_t granted = 0;
    for (auto& h : o.written)
        if (h.type == Type::WindowUpdate && h.stream_id == 2) granted += h.length;
    EXPECT_GE(granted, initial_window / 2);
    EXPECT_LE(granted, initial_window);
}

TEST(Yamux, SmallMessagesSendNoWindowProbe) {
    // Requests far below the window cannot be held up by it: no ping goes out to measure the path.
    std::vector<uint8_t> in = frame(Type::WindowUpdate, flag::syn, 2, 0);
    for (int i = 0; i < 50; ++i) {
        auto f = frame(Type::Data, 0, 2, 300, std::string(300, 'q'));
        in.insert(in.end(), f.begin(), f.end());
    }
    auto o = run_session(in, true);
    ASSERT_EQ(o.received.size(), 1u);
    EXPECT_EQ(o.received[0].size(), 50 * 300u);
    for (auto& h : o.written) EXPECT_NE(h.type, Type::Ping);
}

TEST(Yamux, AnsweredPingGrowsTheWindowAndLargerFramesFitIt) {
    // The remote fills the initial window and answers our ping after most of it: the window was
    // what limited it, so reading on grants more than the initial window, and a frame larger
    // than the initial window that fits the grant is taken.
    const std::string chunk(64 * 1024, 'g');
    const std::string large(300 * 1024, 'L');
    auto granted = [](const std::vector<uint8_t>& w) {
        uint64_t n = 0;
        for (auto& h : headers(w))
            if (h.type == Type::WindowUpdate && h.stream_id == 2) n += h.length;
        return n;
    };
    std::vector<Step> steps{
        [&](const std::vector<uint8_t>&) {
            auto in = frame(Type::WindowUpdate, flag::syn, 2, 0);
            for (int i = 0; i < 4; ++i) {
                auto f = frame(Type::Data, 0, 2, static_cast<uint32_t>(chunk.size()), chunk);
                in.insert(in.end(), f.begin(), f.end());
            }
            return std::optional(in);
        },
        [](const std::vector<uint8_t>& w) -> std::optional<std::vector<uint8_t>> {
            for (auto& h : headers(w))
                if (h.type == Type::Ping && h.flags == flag::syn) return frame(Type::Ping, flag::ack, 0, h.length);
            return std::nullopt;
        },
        [&](const std::vector<uint8_t>& w) -> std::optional<std::vector<uint8_t>> {
            if (granted(w) < initial_window) return std::nullopt;
            return frame(Type::Data, 0, 2, static_cast<uint32_t>(chunk.size()), chunk);
        },
        [&](const std::vector<uint8_t>& w) -> std::optional<std::vector<uint8_t>> {
            if (initial_window + granted(w) - 5 * chunk.size() < large.size()) return std::nullopt;
            return frame(Type::Data, flag::fin, 2, static_cast<uint32_t>(large.size()), large);
        },
    };
    auto o = run_session(std::move(steps), true);
    ASSERT_EQ(o.received.size(), 1u);
    EXPECT_EQ(o.received[0].size(), 5 * chunk.size() + large.size());
    ASSERT_TRUE(o.cause);
    EXPECT_EQ(o.cause->kind, P2pError::Kind::Closed) << o.cause->message;
    for (auto& h : o.written) EXPECT_FALSE(h.type == Type::GoAway && h.length != goaway::normal);
}

namespace {

// An in-memory connection between two sessions.
struct Wire {
    explicit Wire(const asio::any_io_executor& ex) : ready{detail::Signal(ex), detail::Signal(ex)} {}
    detail::Buffer data[2];
    detail::Signal ready[2];
    bool closed = false;
};

class WireEnd final : public detail::Duplex {
public:
    WireEnd(std::shared_ptr<Wire> w, int side) : w_(std::move(w)), side_(side) {}
    asio::awaitable<Result<void>> fill() override {
        while (w_->data[side_].empty()) {
            if (w_->closed) co_return fail(P2pError::Kind::Closed, "closed");
            co_await w_->ready[side_].wait();
        }
        in.append(w_->data[side_].view());
        w_->data[side_].clear();
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> write(std::span<const uint8_t> d) override {
        if (w_->closed) co_return fail(P2pError::Kind::Closed, "closed");
        w_->data[1 - side_].append(d);
        w_->ready[1 - side_].notify();
        co_return Result<void>{};
    }
    void close() override {
        w_->closed = true;
        w_->ready[0].notify();
        w_->ready[1].notify();
    }

private:
    std::shared_ptr<Wire> w_;
    int side_;
};

struct Reading {
    std::vector<uint8_t> got;
    uint32_t max_window = 0;
    bool done = false;
};

asio::awaitable<void> read_all(std::shared_ptr<detail::StreamCore> s, Reading* r) {
    for (;;) {
        auto ok = co_await s->fill();
        r->got.insert(r->got.end(), s->in.data(), s->in.data() + s->in.size());
        s->in.consume(s->in.size());
        r->max_window = std::max(r->max_window, s->receive_window());
        s->after_read();
        if (!ok) break;
    }
    r->done = true;
}

// Sets `wrote` once the write ends, to whether it succeeded.
asio::awaitable<void> open_and_write(std::shared_ptr<Session> session, const std::vector<uint8_t>* data,
                                     std::optional<bool>* wrote) {
    auto s = co_await session->open();
    if (!s) {
        *wrote = false;
        co_return;
    }
    auto w = co_await (*s)->write(*data);
    (*s)->close_write();
    *wrote = w.has_value();
}

struct SessionPair {
    asio::io_context io;
    std::shared_ptr<Wire> wire = std::make_shared<Wire>(io.get_executor());
    std::shared_ptr<Session> client = std::make_shared<Session>(io.get_executor(), std::make_unique<WireEnd>(wire, 0), true);
    std::shared_ptr<Session> server = std::make_shared<Session>(io.get_executor(), std::make_unique<WireEnd>(wire, 1), false);
    std::vector<std::shared_ptr<detail::StreamCore>> inbound;

    // The server reads the first `readers` inbound streams and leaves the others unread.
    explicit SessionPair(size_t readers, std::vector<Reading>& reading) {
        server->start(
            [this, readers, &reading](std::shared_ptr<detail::StreamCore> s) {
                inbound.push_back(s);
                if (inbound.size() <= readers)
                    asio::co_spawn(io, read_all(s, &reading[inbound.size() - 1]), asio::detached);
            },
            [](std::optional<P2pError>) {}, [] {});
        client->start([](std::shared_ptr<detail::StreamCore>) {}, [](std::optional<P2pError>) {}, [] {});
    }
    template <class Done>
    void run_until(Done done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(20));
    }
    ~SessionPair() {
        client->abort(P2pError(P2pError::Kind::Closed, "done"));
        server->abort(P2pError(P2pError::Kind::Closed, "done"));
        io.run_for(std::chrono::milliseconds(20));
    }
};

}  // namespace

TEST(Yamux, WindowGrowsWhileTheReaderKeepsUp) {
    std::vector<Reading> reading(1);
    SessionPair p(1, reading);
    auto data = pattern(24 * 1024 * 1024 + 5, 9);
    std::optional<bool> wrote;
    asio::co_spawn(p.io, open_and_write(p.client, &data, &wrote), asio::detached);
    p.run_until([&] { return reading[0].done; });
    EXPECT_EQ(wrote, true);
    EXPECT_TRUE(reading[0].got == data) << "got " << reading[0].got.size() << " of " << data.size();
    EXPECT_GT(reading[0].max_window, initial_window);
    EXPECT_LE(reading[0].max_window, max_stream_window);
}

TEST(Yamux, UnreadStreamKeepsItsWindowWhileAnotherGrows) {
    std::vector<Reading> reading(1);
    SessionPair p(1, reading);
    auto bulk = pattern(8 * 1024 * 1024, 11), stalled = pattern(2 * 1024 * 1024, 12);
    std::optional<bool> bulk_wrote, stalled_wrote;
    asio::co_spawn(p.io, open_and_write(p.client, &bulk, &bulk_wrote), asio::detached);
    asio::co_spawn(p.io, open_and_write(p.client, &stalled, &stalled_wrote), asio::detached);
    p.run_until([&] { return reading[0].done; });
    p.io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(bulk_wrote, true);
    EXPECT_TRUE(reading[0].got == bulk);
    EXPECT_GT(reading[0].max_window, initial_window);
    ASSERT_EQ(p.inbound.size(), 2u);
    // The unread stream holds exactly its initial window, and its writer waits for more.
    EXPECT_EQ(p.inbound[1]->in.size(), initial_window);
    EXPECT_EQ(p.inbound[1]->receive_window(), initial_window);
    EXPECT_FALSE(stalled_wrote.has_value());
}

namespace {

using std::chrono::milliseconds;

struct Ending {
    std::optional<P2pError> error;
    std::chrono::steady_clock::time_point at;
};

// Opens a stream, sends a byte so that the remote has it, applies `timeouts` in order and waits
// for input that never comes.
asio::awaitable<void> open_and_wait(std::shared_ptr<Session> session, std::vector<milliseconds> timeouts,
                                    Ending* end) {
    auto s = co_await session->open();
    if (!s) co_return;
    const uint8_t byte = 1;
    (void)co_await (*s)->write({&byte, 1});
    for (auto t : timeouts) (*s)->set_timeout(t);
    auto r = co_await (*s)->fill();
    end->error = r ? P2pError(P2pError::Kind::Invalid, "input arrived") : r.error();
    end->at = std::chrono::steady_clock::now();
}

}  // namespace

TEST(Yamux, StreamDeadlines) {
    struct Case {
        const char* what;
        std::vector<milliseconds> timeouts;
        milliseconds alive_at;  // the stream still works then
        bool times_out;
    };
    const Case cases[] = {
        {"a stream that hears nothing ends at its deadline", {milliseconds(60)}, milliseconds(0), true},
        {"a later call replaces the deadline", {milliseconds(40), milliseconds(900)}, milliseconds(300), true},
        {"a shorter deadline after a longer one", {milliseconds(20000), milliseconds(60)}, milliseconds(0), true},
        {"zero clears it", {milliseconds(60), milliseconds(0)}, milliseconds(400), false},
        {"a deadline set after one was cleared", {milliseconds(60), milliseconds(0), milliseconds(60)}, milliseconds(0),
         true},
    };
    for (const auto& c : cases) {
        std::vector<Reading> reading(1);
        SessionPair p(1, reading);
        Ending end;
        const auto start = std::chrono::steady_clock::now();
        asio::co_spawn(p.io, open_and_wait(p.client, c.timeouts, &end), asio::detached);
        p.run_until([&] { return end.error || std::chrono::steady_clock::now() >= start + c.alive_at; });
        EXPECT_FALSE(end.error) << c.what << ": " << (end.error ? end.error->message : "");
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(c.times_out ? 10 : 0);
        p.run_until([&] { return end.error || std::chrono::steady_clock::now() >= limit; });
        if (!c.times_out) {
            EXPECT_FALSE(end.error) << c.what;
            continue;
        }
        ASSERT_TRUE(end.error) << c.what;
        EXPECT_EQ(end.error->kind, P2pError::Kind::Timeout) << c.what;
        EXPECT_EQ(end.error->message, "stream timed out") << c.what;
        EXPECT_LT(end.at - start, std::chrono::seconds(10)) << c.what;
        // The remote learns of it as a reset, and the connection goes on.
        p.run_until([&] { return reading[0].done; });
        EXPECT_TRUE(reading[0].done) << c.what;
        EXPECT_FALSE(p.client->closed()) << c.what;
    }
}

namespace {

// Requests as the DHT makes them: a stream each, its deadline set again before every message.
asio::awaitable<void> requests(std::shared_ptr<Session> session, int count, int messages, int* done) {
    const std::vector<uint8_t> msg(100, 7);
    for (int i = 0; i < count; ++i) {
        auto s = co_await session->open();
        if (!s) co_return;
        for (int m = 0; m < messages; ++m) {
            (*s)->set_timeout(std::chrono::seconds(10));
            if (!co_await (*s)->write(msg)) co_return;
        }
        (*s)->release();
        ++*done;
    }
}

}  // namespace

namespace {

// Opens `streams` streams, gives each a long deadline, then clears those of the first `cleared`.
asio::awaitable<void> deadlines_then_clear(std::shared_ptr<Session> session, int streams, int cleared,
                                           std::vector<std::shared_ptr<detail::StreamCore>>* kept, bool* done) {
    const uint8_t byte = 1;
    for (int i = 0; i < streams; ++i) {
        auto s = co_await session->open();
        if (!s) co_return;
        (void)co_await (*s)->write({&byte, 1});
        (*s)->set_timeout(std::chrono::seconds(20));
        kept->push_back(*s);
    }
    for (int i = 0; i < cleared; ++i) (*kept)[i]->set_timeout(milliseconds(0));
    *done = true;
}

}  // namespace

TEST(Yamux, ATimerWaitsOnlyWhileADeadlineIsSet) {
    struct Case {
        const char* what;
        int streams, cleared;
        bool armed;
    };
    const Case cases[] = {
        {"a set deadline keeps the timer waiting", 1, 0, true},
        {"the only deadline cleared leaves no wait", 1, 1, false},
        {"another stream's deadline keeps it", 2, 1, true},
        {"every deadline cleared leaves no wait", 3, 3, false},
    };
    for (const auto& c : cases) {
        std::vector<Reading> reading(c.streams);
        SessionPair p(c.streams, reading);
        std::vector<std::shared_ptr<detail::StreamCore>> kept;
        bool done = false;
        asio::co_spawn(p.io, deadlines_then_clear(p.client, c.streams, c.cleared, &kept, &done), asio::detached);
        p.run_until([&] { return done; });
        ASSERT_TRUE(done) << c.what;
        EXPECT_EQ(p.client->timer_armed(), c.armed) << c.what;
    }
}

TEST(Yamux, ABusyConnectionArmsNoTimerPerFrame) {
    constexpr int streams = 100;
    std::vector<Reading> reading(streams);
    SessionPair p(streams, reading);
    bool idle = false;
    p.client->set_idle_timeout(std::chrono::seconds(10), [&] { idle = true; });
    p.server->set_idle_timeout(std::chrono::seconds(10), [&] { idle = true; });
    int done = 0;
    asio::co_spawn(p.io, requests(p.client, 1, 1, &done), asio::detached);
    p.run_until([&] { return done == 1 && reading[0].done; });
    const size_t client_waits = p.client->timer_waits(), server_waits = p.server->timer_waits();
    asio::co_spawn(p.io, requests(p.client, streams - 1, 20, &done), asio::detached);
    p.run_until([&] { return done == streams && reading[streams - 1].done; });
    ASSERT_EQ(done, streams);
    for (auto& r : reading) EXPECT_TRUE(r.done);
    EXPECT_EQ(reading[streams - 1].got.size(), 20 * 100u);
    // The first deadline armed the timer; later ones, all due after it, did not.
    EXPECT_EQ(p.client->timer_waits(), client_waits);
    EXPECT_EQ(p.server->timer_waits(), server_waits);
    EXPECT_FALSE(idle);
}
