#include "mw_p2p/stream.hpp"

#include "mw_p2p/varint.hpp"
#include "yamux.hpp"

namespace mw_p2p {

namespace {
const std::string empty_string;
const PeerId empty_peer;
const Multiaddr empty_addr;
P2pError invalid_stream() { return P2pError(P2pError::Kind::Closed, "no stream"); }
}  // namespace

Stream::Stream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        if (core_) core_->release();
        core_ = std::move(o.core_);
    }
    return *this;
}
Stream::~Stream() {
    if (core_) core_->release();
}

asio::awaitable<Result<size_t>> Stream::read_some(std::span<uint8_t> buf) {
    if (!core_) co_return std::unexpected(invalid_stream());
    auto core = core_;
    if (buf.empty()) co_return size_t{0};
    if (core->in.empty()) {
        // What arrives meanwhile is copied straight into `buf`.
        core->read_into(buf);
        auto r = co_await core->fill();
        size_t got = core->read_into({});
        if (got > 0) {
            core->after_read();
            co_return got;
        }
        if (!r && core->in.empty()) {
            if (core->eof()) co_return size_t{0};
            co_return std::unexpected(r.error());
        }
    }
    size_t n = core->in.take(buf);
    core->after_read();
    co_return n;
}

asio::awaitable<Result<void>> Stream::read_exact(std::span<uint8_t> buf) {
    while (!buf.empty()) {
        auto n = co_await read_some(buf);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return fail(P2pError::Kind::Closed, "stream ended early");
        buf = buf.subspan(*n);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<std::vector<uint8_t>>> Stream::read_to_end(size_t max) {
    std::vector<uint8_t> out;
    uint8_t buf[16384];
    for (;;) {
        auto n = co_await read_some(buf);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return out;
        if (out.size() + *n > max) co_return fail(P2pError::Kind::Invalid, "message too large");
        out.insert(out.end(), buf, buf + *n);
    }
}

asio::awaitable<Result<std::vector<uint8_t>>> Stream::read_length_prefixed(size_t max) {
    uint8_t prefix[varint::max_len];
    size_t have = 0;
    varint::Decoded len{};
    for (;;) {
        auto r = co_await read_exact({prefix + have, 1});
        if (!r) co_return std::unexpected(r.error());
        ++have;
        auto st = varint::decode({prefix, have}, len);
        if (st == varint::DecodeStatus::Ok) break;
        if (st == varint::DecodeStatus::Invalid) co_return fail(P2pError::Kind::Invalid, "bad length prefix");
    }
    if (len.value > max) co_return fail(P2pError::Kind::Invalid, "message too large");
    std::vector<uint8_t> out(static_cast<size_t>(len.value));
    auto r = co_await read_exact(out);
    if (!r) co_return std::unexpected(r.error());
    co_return out;
}

asio::awaitable<Result<void>> Stream::write(std::span<const uint8_t> data) {
    if (!core_) co_return std::unexpected(invalid_stream());
    auto core = core_;
    co_return co_await core->write(data);
}

asio::awaitable<Result<void>> Stream::write_length_prefixed(std::span<const uint8_t> message) {
    std::vector<uint8_t> buf;
    varint::append(buf, message.size());
    buf.insert(buf.end(), message.begin(), message.end());
    co_return co_await write(buf);
}

void Stream::close_write() {
    if (core_) core_->close_write();
}
void Stream::reset() {
    if (core_) core_->reset();
}
void Stream::set_timeout(std::chrono::milliseconds timeout) {
    if (core_) core_->set_timeout(timeout);
}

const std::string& Stream::protocol() const { return core_ ? core_->protocol : empty_string; }
const PeerId& Stream::remote_peer() const { return core_ ? core_->peer : empty_peer; }
const Multiaddr& Stream::remote_addr() const { return core_ ? core_->remote_addr : empty_addr; }
ConnectionId Stream::connection_id() const { return core_ ? core_->connection : 0; }

}  // namespace mw_p2p
