// The DHT message reader on arbitrary bytes, and the answer built for whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mw_p2p/kad/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = mw_p2p::kad::decode_message(std::span(data, size));
    if (m) {
        auto again = mw_p2p::kad::decode_message(mw_p2p::kad::encode_message(*m));
        if (!again || !(*again == *m)) __builtin_trap();
    }
    return 0;
}
