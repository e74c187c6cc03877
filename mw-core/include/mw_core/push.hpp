#pragma once
// The digest that a signed push covers, computed alike by the remote helper and the push route.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace mw_core::protocol {

// SHA-256 of "marrowfen:push:" || repo || 0 || refs_header || 0 || SHA-256(bundle).
// `refs_header` is the X-marrowfen-Push-Refs value exactly as it travels (Base64 text).
std::array<uint8_t, 32> push_signable_payload(std::string_view repo, std::string_view refs_header,
                                              std::span<const uint8_t> bundle);

}  // namespace mw_core::protocol
