#pragma once
// Base64 in the two alphabets the system uses: standard with padding (push headers) and
// base64url without padding (job tokens).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mw_core::base64 {

enum class Alphabet { Standard, UrlNoPad };

std::string encode(std::span<const uint8_t> bytes, Alphabet alphabet = Alphabet::Standard);
std::string encode(std::string_view text, Alphabet alphabet = Alphabet::Standard);

// Strict decoding: canonical padding for Standard, none for UrlNoPad; no white space.
std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard);

}  // namespace mw_core::base64
