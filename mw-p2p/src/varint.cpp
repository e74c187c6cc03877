#include "mw_p2p/varint.hpp"

namespace mw_p2p::varint {

void append(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> encode(uint64_t v) {
    std::vector<uint8_t> out;
    append(out, v);
    return out;
}

DecodeStatus decode(std::span<const uint8_t> in, Decoded& out) {
    uint64_t v = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (i >= max_len) return DecodeStatus::Invalid;
        uint8_t b = in[i];
        v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
            // A zero last byte after the first means a longer encoding than needed.
            if (i > 0 && b == 0) return DecodeStatus::Invalid;
            out = {v, i + 1};
            return DecodeStatus::Ok;
        }
    }
    return in.size() >= max_len ? DecodeStatus::Invalid : DecodeStatus::NeedMore;
}

std::optional<Decoded> decode(std::span<const uint8_t> in) {
    Decoded d{};
    if (decode(in, d) != DecodeStatus::Ok) return std::nullopt;
    return d;
}

}  // namespace mw_p2p::varint
