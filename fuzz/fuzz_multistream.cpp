// multistream-select: the message parser, and a whole listener negotiation over the input.
#include "memory_duplex.hpp"
#include "multistream.hpp"

namespace {
boost::asio::awaitable<void> negotiate(std::span<const uint8_t> input, size_t chunk) {
    mw_fuzz::MemoryDuplex io(input, chunk);
    std::vector<std::string> supported{"/noise", "/yamux/1.0.0"};
    (void)co_await mw_p2p::multistream::select_listener(io, supported);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    mw_p2p::multistream::Parsed p;
    (void)mw_p2p::multistream::parse_message(in, p);
    size_t chunk = size ? data[0] % 16 + 1 : 1;
    mw_fuzz::run(negotiate(in, chunk));
    return 0;
}
