/*
 * Checks, repairs and shortens UTF-8 text. The public functions walk the bytes from the front and
 * ask valid_len at each position: a length means a whole valid character to step over, 0 means a
 * flaw that the caller handles in its own way. Both helpers read the byte at the given index
 * unchecked, so callers must keep it inside the text.
 */
#include "mw_core/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace mw_core::utf8 {

namespace {
// Length of the valid sequence at s[i], or 0.
size_t valid_len(std::string_view s, size_t i) {
    auto c = static_cast<uint8_t>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k)
        if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return 0;
    auto c1 = len > 1 ? static_cast<uint8_t>(s[i + 1]) : uint8_t{0};
    // The right bit pattern is not enough. C0, C1, E0 80 to 9F and F0 80 to 8F spell a character
    // in more bytes than it needs, ED A0 to BF is a surrogate, and F4 90 and up lies past
    // U+10FFFF.
    if (len == 2 && c < 0xC2) return 0;
    if (len == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;
    if (len == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90) || c > 0xF4)) return 0;
    return len;
}
// Bytes of the longest start of a valid sequence at s[i], at least 1: the lead byte and the
// continuation bytes that could still lead to a valid character.
size_t invalid_subpart_len(std::string_view s, size_t i) {
    auto c = static_cast<uint8_t>(s[i]);
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0) return 1;
    size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        auto b = static_cast<uint8_t>(s[i + k]);
        uint8_t lo = 0x80, hi = 0xBF;
        // The second byte alone has narrowed ranges, the same ones valid_len enforces. E2 82 41
        // gives 2, while E0 80 gives 1 because 80 is below A0.
        if (k == 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (b < lo || b > hi) break;
    }
    return k;
}
}  // namespace

bool is_valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t len = valid_len(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = valid_len(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // One byte at a time: a cut-off E2 82 becomes two replacement characters here, but one
            // in decode_lossy.
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string cut(std::string_view s, size_t max_bytes) {
    size_t end = 0;
    while (end < s.size()) {
        // An invalid byte counts as a character of one byte, which keeps the loop moving. Cutting
        // "aé" to 2 bytes gives "a", since é would end at 3.
        size_t len = std::max<size_t>(valid_len(s, end), 1);
        if (end + len > max_bytes) break;
        end += len;
    }
    return std::string(s.substr(0, end));
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        if (size_t len = valid_len(bytes, i)) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_subpart_len(bytes, i);
        }
    }
    return out;
}

std::optional<Flaw> first_flaw(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        if (size_t len = valid_len(bytes, i)) {
            i += len;
            continue;
        }
        const size_t sub = invalid_subpart_len(bytes, i);
        const auto lead = static_cast<uint8_t>(bytes[i]);
        // A possible lead byte whose continuation bytes so far are all fine and reach the end.
        const bool cut = lead >= 0xC2 && lead <= 0xF4 && i + sub == bytes.size();
        // A length of 0 marks text that ends inside a character, which more bytes could complete:
        // E2 82 at the end gives 0, E2 82 41 gives 2.
        return Flaw{i, cut ? 0 : sub};
    }
    return std::nullopt;
}

}  // namespace mw_core::utf8
