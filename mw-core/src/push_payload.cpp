#include "mw_core/push_payload.hpp"

#include "mw_core/crypto.hpp"

namespace mw_core::protocol {

std::array<uint8_t, 32> push_signable_payload_from_digest(std::string_view repo, std::string_view refs_header,
                                                          const std::array<uint8_t, 32>& bundle_sha256) {
    static constexpr uint8_t zero[1] = {0};
    return crypto::Sha256()
        .update(std::string_view("marrowfen:push:"))
        .update(repo)
        .update(zero)
        .update(refs_header)
        .update(zero)
        .update(bundle_sha256)
        .finish();
}

std::array<uint8_t, 32> push_signable_payload(std::string_view repo, std::string_view refs_header,
                                              std::span<const uint8_t> bundle) {
    return push_signable_payload_from_digest(repo, refs_header, crypto::sha256(bundle));
}

}  // namespace mw_core::protocol
