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
    if (len == 2 && c < 0xC2) return 0;
    if (len == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;
    if (len == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90) || c > 0xF4)) return 0;
    return len;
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
        size_t len = std::max<size_t>(valid_len(s, end), 1);
        if (end + len > max_bytes) break;
        end += len;
    }
    return std::string(s.substr(0, end));
}

}  // namespace mw_core::utf8
