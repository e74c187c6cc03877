#include "mw_p2p/base58.hpp"

#include <algorithm>

namespace mw_p2p::base58 {

namespace {
constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

std::string encode(std::span<const uint8_t> data) {
    size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == 0) ++zeros;
    // log(256)/log(58) < 1.38
    std::vector<uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
    size_t used = 0;
    for (size_t i = zeros; i < data.size(); ++i) {
        uint32_t carry = data[i];
        size_t j = 0;
        for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
            carry += 256u * *it;
            *it = static_cast<uint8_t>(carry % 58);
            carry /= 58;
        }
        used = j;
    }
    auto it = std::find_if(digits.begin(), digits.end(), [](uint8_t d) { return d != 0; });
    std::string out(zeros, '1');
    for (; it != digits.end(); ++it) out.push_back(alphabet[*it]);
    return out;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
    int8_t map[256];
    std::fill(std::begin(map), std::end(map), int8_t{-1});
    for (int i = 0; i < 58; ++i) map[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == '1') ++zeros;
    std::vector<uint8_t> bytes((text.size() - zeros) * 733 / 1000 + 1, 0);
    size_t used = 0;
    for (size_t i = zeros; i < text.size(); ++i) {
        int v = map[static_cast<uint8_t>(text[i])];
        if (v < 0) return std::nullopt;
        uint32_t carry = static_cast<uint32_t>(v);
        size_t j = 0;
        for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
            carry += 58u * *it;
            *it = static_cast<uint8_t>(carry % 256);
            carry /= 256;
        }
        used = j;
    }
    auto it = std::find_if(bytes.begin(), bytes.end(), [](uint8_t d) { return d != 0; });
    std::vector<uint8_t> out(zeros, 0);
    out.insert(out.end(), it, bytes.end());
    return out;
}

}  // namespace mw_p2p::base58
