// Multiaddresses in binary and text form: whatever parses must survive a round trip.
#include <cstdlib>
#include <string_view>

#include "mw_p2p/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    if (auto ma = mw_p2p::Multiaddr::from_bytes(in)) {
        auto bytes = ma->to_bytes();
        if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
        auto text = ma->to_string();
        auto again = mw_p2p::Multiaddr::parse(text);
        if (!again || *again != *ma) std::abort();
        (void)ma->tcp_target();
        (void)ma->peer_id();
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto ma = mw_p2p::Multiaddr::parse(text)) {
        auto back = mw_p2p::Multiaddr::from_bytes(ma->to_bytes());
        if (!back || *back != *ma) std::abort();
    }
    return 0;
}
