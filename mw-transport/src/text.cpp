#include "mw_transport/text.hpp"

#include <cstdint>

namespace mw_transport::text {
namespace {

// Length of the well-formed sequence at s[i], or 0; `end` receives where the maximal ill-formed
// prefix stops when it is not well formed (each such prefix becomes one U+FFFD).
size_t sequence(std::string_view s, size_t i, size_t& end) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = b(i);
    if (c < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
        need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        end = i + 1;
        return 0;
    }
    size_t j = i + 1;
    for (size_t k = 0; k < need; ++k, ++j) {
        if (j >= s.size() || b(j) < lo || b(j) > hi) {
            end = j;
            return 0;
        }
        lo = 0x80, hi = 0xBF;
    }
    return j - i;
}

}  // namespace

std::optional<std::vector<CodePoint>> code_points(std::string_view bytes) {
    std::vector<CodePoint> out;
    size_t i = 0;
    while (i < bytes.size()) {
        size_t end = 0;
        size_t len = sequence(bytes, i, end);
        if (!len) return std::nullopt;
        auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(bytes[i + k])); };
        char32_t cp = len == 1 ? b(0)
                      : len == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                      : len == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                                 : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        out.push_back(CodePoint{cp, i, len});
        i += len;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim(std::string_view s) {
    // Leading: walk forward over well-formed white space.
    size_t b = 0;
    while (b < s.size()) {
        size_t end = 0;
        size_t len = sequence(s, b, end);
        if (!len) break;
        auto cps = code_points(s.substr(b, len));
        if (!cps || !is_white_space((*cps)[0].cp)) break;
        b += len;
    }
    // Trailing: step back to the start of each last character.
    size_t e = s.size();
    while (e > b) {
        size_t start = e - 1;
        while (start > b && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
        auto cps = code_points(s.substr(start, e - start));
        if (!cps || cps->size() != 1 || !is_white_space((*cps)[0].cp)) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace mw_transport::text
