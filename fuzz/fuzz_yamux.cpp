// Yamux: frame headers, and a whole session reading the input as frames from the remote.
#include "memory_duplex.hpp"
#include "yamux.hpp"

namespace {
boost::asio::awaitable<void> reader(std::shared_ptr<mw_p2p::detail::StreamCore> s) {
    std::vector<uint8_t> sink;
    for (;;) {
        auto r = co_await s->fill();
        if (!r) co_return;
        s->in.consume(s->in.size());
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= mw_p2p::yamux::header_len)
        (void)mw_p2p::yamux::parse_header(std::span<const uint8_t, mw_p2p::yamux::header_len>(data, mw_p2p::yamux::header_len));
    boost::asio::io_context io;
    bool client = size && (data[0] & 1);
    auto session = std::make_shared<mw_p2p::yamux::Session>(
        io.get_executor(), std::make_unique<mw_fuzz::MemoryDuplex>(std::span<const uint8_t>(data, size), 777), client);
    auto ex = io.get_executor();
    session->start([ex](std::shared_ptr<mw_p2p::detail::StreamCore> s) { boost::asio::co_spawn(ex, reader(s), boost::asio::detached); },
                   [](std::optional<mw_p2p::P2pError>) {}, [] {});
    io.run();
    session->abort(mw_p2p::P2pError(mw_p2p::P2pError::Kind::Closed, "done"));
    return 0;
}
