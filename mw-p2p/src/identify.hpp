#pragma once
// The identify message (protobuf), apart from the swarm so that its parser can be fuzzed.
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "mw_p2p/swarm.hpp"

namespace mw_p2p::identify {

inline constexpr size_t max_message = 64 * 1024;

std::vector<uint8_t> encode(const IdentifyInfo& info, std::span<const uint8_t, 32> public_key);

struct Decoded {
    IdentifyInfo info;
    std::optional<std::array<uint8_t, 32>> ed25519_key;  // when the message carries one
};
// Invalid for bytes that are no Identify message; listen addresses that do not parse (unknown
// protocols) are dropped.
Result<Decoded> decode(std::span<const uint8_t> bytes);

}  // namespace mw_p2p::identify
