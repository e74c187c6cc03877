#pragma once
// Unsigned LEB128 varints as the stack's framing uses them (at most 9 bytes, minimal encoding).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mw_p2p::varint {

inline constexpr size_t max_len = 9;

void append(std::vector<uint8_t>& out, uint64_t v);
std::vector<uint8_t> encode(uint64_t v);

struct Decoded {
    uint64_t value;
    size_t len;  // bytes consumed
};
enum class DecodeStatus { Ok, NeedMore, Invalid };
// Decodes from the front of `in`. NeedMore when `in` ends inside the varint; Invalid for an
// overlong (non-minimal) or more than 63-bit value.
DecodeStatus decode(std::span<const uint8_t> in, Decoded& out);
std::optional<Decoded> decode(std::span<const uint8_t> in);

}  // namespace mw_p2p::varint
