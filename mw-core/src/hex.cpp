/*
 * Converts bytes to lower-case hex and back, accepting both cases when decoding. Decoding stops at
 * the first bad digit with a message giving its byte position; char_at recovers the whole
 * character there and escape_char makes it printable. decode32 adds a length check on top of
 * decode.
 */
#include "mw_core/hex.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace mw_core::hex {

std::string encode(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

// Gives the text shown between single quotes in an error message, which is why the single quote
// itself is escaped.
std::string escape_char(char32_t c) {
    switch (c) {
        case '\t': return "\\t";
        case '\r': return "\\r";
        case '\n': return "\\n";
        case '\'': return "\\'";
        case '\\': return "\\\\";
        case 0: return "\\0";
        default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // UTF-8 puts the high bits in the lead byte and six in each byte after it: U+00E9 gives
        // 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

namespace {
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Zero is a valid digit, so callers must test for a negative result.
    return -1;
}

// The character starting at byte i (UTF-8), for the error message; invalid bytes show as U+FFFD.
char32_t char_at(std::string_view s, size_t i) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) return c;
    // The lead byte gives the length. A stray continuation byte gives 0, and it or a sequence cut
    // off by the end of the text yields U+FFFD.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0xFFFD;
    // Keeps only the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
    // and 0x07 for four.
    char32_t cp = c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    return cp;
}
}  // namespace

std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text) {
    // Checked first, so that text[i + 1] is in range throughout the loop.
    if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit_value(text[i]);
        if (hi < 0)
            return std::unexpected(fmt::format("Invalid character '{}' at position {}", escape_char(char_at(text, i)), i));
        int lo = digit_value(text[i + 1]);
        if (lo < 0)
            return std::unexpected(
                fmt::format("Invalid character '{}' at position {}", escape_char(char_at(text, i + 1)), i + 1));
        // The first digit is the high half: 'a' and 'F' give 10 and 15, hence 0xAF.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::expected<std::array<uint8_t, 32>, std::string> decode32(std::string_view text) {
    auto bytes = decode(text);
    if (!bytes) return std::unexpected(bytes.error());
    // Only 64 digits pass; shorter or longer input is refused, not padded or cut.
    if (bytes->size() != 32) return std::unexpected(std::string("expected 32 bytes"));
    std::array<uint8_t, 32> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace mw_core::hex
