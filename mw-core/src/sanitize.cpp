#include "mw_core/sanitize.hpp"

#include <cstdint>

#include "mw_core/utf8.hpp"

namespace mw_core::sanitize {

namespace {
// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static constexpr uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}
}  // namespace

std::string sanitize_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            out.push_back('?');
            ++i;
            continue;
        }
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            out.push_back('?');
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string log_excerpt(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return sanitize_log(text);
    return sanitize_log(utf8::cut(text, max_bytes)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace mw_core::sanitize
