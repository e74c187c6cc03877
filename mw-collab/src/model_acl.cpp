// GCC 12 at -O2 reports false out-of-bounds copies and reads inside libstdc++'s vector::insert
// (GCC bug 107852).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "mw_collab/model_acl.hpp"

#include <algorithm>
#include <string_view>

namespace mw_collab::acl {

namespace {
// These 23 bytes open the signed payload, so a model list's signature does not fit a payload that
// starts differently.
constexpr std::string_view kDomain = "marrowfen:model-acl:v1:";
}

ModelAcl::ModelAcl(const mw_core::Identity& owner, std::string model_id)
    : owner_(owner.peer_id()), model_id_(std::move(model_id)) {
    // The initializers must have set owner and model id by now, since the payload reads both.
    sign(owner);
}

std::expected<void, NotOwner> ModelAcl::grant(const mw_core::Identity& signer, const mw_core::PeerId& peer) {
    if (signer.peer_id() != owner_) return std::unexpected(NotOwner{});
    // A peer already listed keeps its place, yet the version still rises and the list is signed
    // again.
    if (std::ranges::find(allowed_, peer) == allowed_.end()) allowed_.push_back(peer);
    ++version_;
    sign(signer);
    return {};
}

std::expected<void, NotOwner> ModelAcl::revoke(const mw_core::Identity& signer, const mw_core::PeerId& peer) {
    // The check precedes any change, so a refused call leaves list, version and signature as they
    // were.
    if (signer.peer_id() != owner_) return std::unexpected(NotOwner{});
    std::erase(allowed_, peer);
    ++version_;
    sign(signer);
    return {};
}

bool ModelAcl::can_access(const mw_core::PeerId& peer) const {
    // The owner has access without being listed, so revoking the owner's own id does not shut them
    // out.
    return peer == owner_ || std::ranges::find(allowed_, peer) != allowed_.end();
}

std::vector<uint8_t> ModelAcl::signable_payload() const {
    std::vector<uint8_t> out(kDomain.begin(), kDomain.end());
    out.insert(out.end(), owner_.bytes().begin(), owner_.bytes().end());
    out.insert(out.end(), model_id_.begin(), model_id_.end());
    // The version goes in as eight bytes, lowest first: 3 becomes 03 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(version_ >> (8 * i)));
    for (const auto& p : allowed_) out.insert(out.end(), p.bytes().begin(), p.bytes().end());
    return out;
}

void ModelAcl::sign(const mw_core::Identity& signer) { signature_ = signer.sign(signable_payload()); }

}  // namespace mw_collab::acl
#pragma GCC diagnostic pop
