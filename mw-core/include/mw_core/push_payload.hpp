#pragma once
// The digest a pusher signs over one push: the repository, the refs header as it travels and
// the bundle (through its own SHA-256).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace mw_core::protocol {

std::array<uint8_t, 32> push_signable_payload(std::string_view repo, std::string_view refs_header,
                                              std::span<const uint8_t> bundle);

// The same, for a bundle already hashed (streamed from disk).
std::array<uint8_t, 32> push_signable_payload_from_digest(std::string_view repo, std::string_view refs_header,
                                                          const std::array<uint8_t, 32>& bundle_sha256);

}  // namespace mw_core::protocol
