#pragma once
// Lowercase hex writing and the strict hex reading shared by every 32-byte id.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mw_core::hex {

std::string encode(std::span<const uint8_t> bytes);

// Failure texts: "Odd number of digits" (checked before any character), or
// "Invalid character 'c' at position i" for the first bad character.
std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text);

// decode, then exactly 32 bytes ("expected 32 bytes").
std::expected<std::array<uint8_t, 32>, std::string> decode32(std::string_view text);

// A character as a Rust-style character literal body, e.g. x, \n, \u{7f}; used in messages.
std::string escape_char(char32_t c);

}  // namespace mw_core::hex
