#pragma once
// Base58btc (the Bitcoin alphabet), as peer ids are written.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mw_p2p::base58 {

std::string encode(std::span<const uint8_t> data);
// Nothing for a character outside the alphabet.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace mw_p2p::base58
