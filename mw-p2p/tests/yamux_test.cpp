// Yamux session behaviour against hand-written frames from the remote.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "yamux.hpp"

using namespace mw_p2p;
using namespace mw_p2p::yamux;

namespace {

// The remote end: what it sends is fixed up front, what we write is collected.
class ScriptedPipe final : public detail::Duplex {
public:
    explicit ScriptedPipe(std::vector<uint8_t> input) : input_(std::move(input)) {}
    asio::awaitable<Result<void>> fill() override {
        if (pos_ >= input_.size()) co_return fail(Error::Kind::Closed, "end");
        in.append(std::span<const uint8_t>(input_).subspan(pos_));
        pos_ = input_.size();
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> write(std::span<const uint8_t> d) override {
        written->insert(written->end(), d.begin(), d.end());
        co_return Result<void>{};
    }
    void close() override { *closed = true; }
    std::shared_ptr<std::vector<uint8_t>> written = std::make_shared<std::vector<uint8_t>>();
    std::shared_ptr<bool> closed = std::make_shared<bool>(false);

private:
    std::vector<uint8_t> input_;
    size_t pos_ = 0;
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
    std::optional<Error> cause;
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

Outcome run_session(std::vector<uint8_t> input, bool client) {
    asio::io_context io;
    auto pipe = std::make_unique<ScriptedPipe>(std::move(input));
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
        [&o](std::optional<Error> cause) { o.cause = cause; }, [] {});
    io.run();
    o.written = headers(*written);
    o.closed = *closed;
    return o;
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
        EXPECT_EQ(o.cause->kind, Error::Kind::Invalid) << c.what;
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
