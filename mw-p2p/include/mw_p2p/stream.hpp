#pragma once
// A protocol-negotiated substream of a connection (a Yamux stream inside Noise).
//
// Threading: a Stream belongs to the Swarm that made it. Call it only from coroutines running on
// `Swarm::executor()` (the swarm's strand); inbound stream handlers already run there. Operations
// on one stream must not overlap in the same direction: one read and one write may be pending at
// once, not two reads or two writes.
//
// Life: dropping a Stream closes its write side (as `close_write`) and discards whatever the remote
// still sends; it never loses bytes already written. `reset` aborts both directions at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mw_p2p/p2p_error.hpp"
#include "mw_p2p/multiaddr.hpp"
#include "mw_p2p/peer_id.hpp"

namespace mw_p2p {

namespace asio = boost::asio;

using ConnectionId = uint64_t;

namespace detail {
class StreamCore;
}

class Stream {
public:
    Stream() = default;
    explicit Stream(std::shared_ptr<detail::StreamCore> core);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    bool valid() const { return core_ != nullptr; }

    // Up to `buf.size()` bytes; 0 means the remote closed its side (end of stream).
    asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf);
    // Exactly `buf.size()` bytes; Closed when the stream ends first.
    asio::awaitable<Result<void>> read_exact(std::span<uint8_t> buf);
    // Everything up to the remote's close; Invalid once more than `max` bytes arrived.
    asio::awaitable<Result<std::vector<uint8_t>>> read_to_end(size_t max);
    // One message with an unsigned-varint length prefix; Invalid when it announces more than `max`.
    asio::awaitable<Result<std::vector<uint8_t>>> read_length_prefixed(size_t max);

    // Writes all of `data`, waiting while the remote's receive window is full.
    asio::awaitable<Result<void>> write(std::span<const uint8_t> data);
    asio::awaitable<Result<void>> write_length_prefixed(std::span<const uint8_t> message);
    // Half-close: the remote reads end of stream after the bytes written so far. Reading goes on.
    void close_write();
    // Aborts both directions; pending operations fail with Reset.
    void reset();
    // After `timeout` from now, pending and later operations fail with Timeout and the stream is
    // reset. A later call replaces the deadline; zero clears it.
    void set_timeout(std::chrono::milliseconds timeout);

    // The negotiated protocol id, e.g. "/ipfs/kad/1.0.0".
    const std::string& protocol() const;
    const PeerId& remote_peer() const;
    const Multiaddr& remote_addr() const;
    ConnectionId connection_id() const;

private:
    std::shared_ptr<detail::StreamCore> core_;
};

}  // namespace mw_p2p
