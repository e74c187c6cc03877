#pragma once
// A Duplex over fixed input bytes, for running the stack's readers on fuzz input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "detail/duplex.hpp"

namespace mw_fuzz {

class MemoryDuplex final : public mw_p2p::detail::Duplex {
public:
    // Hands out the input in pieces of at most `chunk` bytes, as a socket would.
    MemoryDuplex(std::span<const uint8_t> input, size_t chunk) : rest_(input), chunk_(chunk ? chunk : 1) {}
    boost::asio::awaitable<mw_p2p::Result<void>> fill() override {
        if (rest_.empty()) co_return mw_p2p::fail(mw_p2p::P2pError::Kind::Closed, "end of input");
        size_t n = std::min(rest_.size(), chunk_);
        in.append(rest_.first(n));
        rest_ = rest_.subspan(n);
        co_return mw_p2p::Result<void>{};
    }
    boost::asio::awaitable<mw_p2p::Result<void>> write(std::span<const uint8_t> data) override {
        written += data.size();
        co_return mw_p2p::Result<void>{};
    }
    void close() override { rest_ = {}; }
    size_t written = 0;

private:
    std::span<const uint8_t> rest_;
    size_t chunk_;
};

// Runs `task` to completion on a fresh io_context.
template <class Awaitable>
void run(Awaitable task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    io.run();
}

}  // namespace mw_fuzz
