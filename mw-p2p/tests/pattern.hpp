#pragma once
// Deterministic test bytes (xorshift32 from a seed), the same in the unit tests and the test peer.
#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}
