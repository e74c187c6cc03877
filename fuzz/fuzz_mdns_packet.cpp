// The mDNS packet reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mw_p2p/mdns/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto p = mw_p2p::mdns::parse_packet(std::span(data, size));
    if (p)
        for (const auto& d : p->peers)
            if (d.addr.empty()) __builtin_trap();
    return 0;
}
