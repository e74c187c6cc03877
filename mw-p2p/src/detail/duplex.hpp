#pragma once
// A byte pipe with buffered input, the shape every layer of a connection shares: raw TCP, the
// Noise channel, and a Yamux stream. Negotiation reads exactly what it needs from `in` and leaves
// the rest for the next layer, so a peer may send ahead of our answers.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "detail/asio.hpp"
#include "mw_p2p/p2p_error.hpp"

namespace mw_p2p::detail {

class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&&) = default;
    Buffer& operator=(Buffer&&) = default;

    const uint8_t* data() const { return mem_.get() + start_; }
    uint8_t* data() { return mem_.get() + start_; }
    size_t size() const { return end_ - start_; }
    bool empty() const { return size() == 0; }
    std::span<const uint8_t> view() const { return {data(), size()}; }
    void consume(size_t n) {
        start_ += n;
        if (start_ == end_) start_ = end_ = 0;
    }
    // Room for `n` more bytes at the end (not zeroed); `commit` says how many were written.
    uint8_t* prepare(size_t n) {
        if (cap_ - end_ < n) {
            size_t live = size();
            if (start_ > 0 && cap_ - live >= n && live <= cap_ / 2) {
                std::memmove(mem_.get(), data(), live);
            } else {
                size_t cap = std::max(cap_ * 2, live + n);
                auto mem = std::make_unique_for_overwrite<uint8_t[]>(cap);
                if (live) std::memcpy(mem.get(), data(), live);
                mem_ = std::move(mem);
                cap_ = cap;
            }
            start_ = 0;
            end_ = live;
        }
        return mem_.get() + end_;
    }
    void commit(size_t n) { end_ += n; }
    void append(std::span<const uint8_t> b) {
        if (b.empty()) return;
        std::memcpy(prepare(b.size()), b.data(), b.size());
        commit(b.size());
    }
    // Moves up to `out.size()` bytes out.
    size_t take(std::span<uint8_t> out) {
        size_t n = std::min(out.size(), size());
        if (n) std::memcpy(out.data(), data(), n);
        consume(n);
        return n;
    }
    void clear() { start_ = end_ = 0; }

private:
    std::unique_ptr<uint8_t[]> mem_;
    size_t cap_ = 0, start_ = 0, end_ = 0;
};

class Duplex {
public:
    virtual ~Duplex() = default;
    // Appends at least one byte to `in`; Closed at end of input.
    virtual asio::awaitable<Result<void>> fill() = 0;
    virtual asio::awaitable<Result<void>> write(std::span<const uint8_t> data) = 0;
    // Writes `parts` in order, as one write where the layer can.
    virtual asio::awaitable<Result<void>> write_parts(std::span<const std::span<const uint8_t>> parts) {
        for (auto part : parts) {
            auto r = co_await write(part);
            if (!r) co_return r;
        }
        co_return Result<void>{};
    }
    virtual void close() = 0;

    // Appends what can be read without waiting; gives whether anything was. Closed at end of
    // input. A layer without such a read gives false.
    virtual Result<bool> try_fill() { return false; }

    // Fills until `in` holds at least `n` bytes.
    asio::awaitable<Result<void>> fill_to(size_t n) {
        while (in.size() < n) {
            auto r = co_await fill();
            if (!r) co_return r;
        }
        co_return Result<void>{};
    }

    // Queues `head` then `body` for the next `flush`. A layer may transform the bytes as they are
    // queued (Noise seals them, reading `body` straight from the caller's memory), so both spans
    // need to live only for the call.
    virtual void stage(std::span<const uint8_t> head, std::span<const uint8_t> body = {}) {
        staged_.append(head);
        staged_.append(body);
    }
    // Bytes queued and not yet taken by `flush`.
    virtual size_t staged() const { return staged_.size(); }
    // Writes everything queued so far; `stage` may go on while it runs. Flushes and writes must
    // not overlap one another.
    virtual asio::awaitable<Result<void>> flush() {
        if (staged_.empty()) co_return Result<void>{};
        std::swap(staged_, flushing_);
        auto r = co_await write(flushing_.view());
        flushing_.clear();
        co_return r;
    }

    Buffer in;

protected:
    Buffer staged_, flushing_;
};

class TcpDuplex final : public Duplex {
public:
    explicit TcpDuplex(tcp::socket s) : socket(std::move(s)) {}
    // Reads what is there without a trip through the reactor, waiting only when nothing is
    // (a bulk receiver finds data nearly every time).
    asio::awaitable<Result<void>> fill() override {
        for (;;) {
            auto got = try_fill();
            if (!got) co_return std::unexpected(got.error());
            if (*got) co_return Result<void>{};
            auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_nothrow);
            if (ec) co_return fail(P2pError::Kind::Io, ec.message());
        }
    }
    Result<bool> try_fill() override {
        uint8_t* p = in.prepare(read_chunk);
        for (;;) {
            ssize_t n = ::recv(socket.native_handle(), p, read_chunk, MSG_DONTWAIT);
            if (n > 0) {
                in.commit(static_cast<size_t>(n));
                return true;
            }
            if (n == 0) return fail(P2pError::Kind::Closed, "connection closed");
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            return fail(P2pError::Kind::Io, std::system_category().message(errno));
        }
    }
    asio::awaitable<Result<void>> write(std::span<const uint8_t> data) override {
        const std::span<const uint8_t> parts[] = {data};
        co_return co_await write_parts(parts);
    }
    // As much as the socket takes in each call, waiting only when it takes nothing more: asio's
    // composed write moves at most 64 KiB a call and goes through the reactor between calls.
    asio::awaitable<Result<void>> write_parts(std::span<const std::span<const uint8_t>> parts) override {
        std::vector<iovec> iov;
        size_t first = 0, offset = 0;  // the part not fully sent yet, and how much of it was
        for (;;) {
            while (first < parts.size() && offset == parts[first].size()) {
                ++first;
                offset = 0;
            }
            if (first == parts.size()) co_return Result<void>{};
            iov.clear();
            for (size_t k = first; k < parts.size() && iov.size() < max_iov; ++k) {
                const size_t skip = k == first ? offset : 0;
                if (parts[k].size() > skip)
                    iov.push_back({const_cast<uint8_t*>(parts[k].data() + skip), parts[k].size() - skip});
            }
            msghdr m{};
            m.msg_iov = iov.data();
            m.msg_iovlen = iov.size();
            ssize_t n = ::sendmsg(socket.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    co_return fail(P2pError::Kind::Io, std::system_category().message(errno));
                auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_nothrow);
                if (ec) co_return fail(P2pError::Kind::Io, ec.message());
                continue;
            }
            for (size_t left = static_cast<size_t>(n); left > 0;) {
                const size_t take = std::min(left, parts[first].size() - offset);
                offset += take;
                left -= take;
                if (offset == parts[first].size() && left > 0) {
                    ++first;
                    offset = 0;
                }
            }
        }
    }
    void close() override {
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    static constexpr size_t read_chunk = 256 * 1024;
    static constexpr size_t max_iov = 64;
    tcp::socket socket;
};

}  // namespace mw_p2p::detail
