#pragma once
// The owner-signed access list of one private model: which peers may use it. Kept in memory only
// (the grants are stored in the configuration); version and signature are rebuilt at every start.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "mw_collab/repo_acl.hpp"
#include "mw_core/identity.hpp"

namespace mw_collab::acl {

class ModelAcl {
public:
    // A list owned and signed by `owner` that lets no one else in, version 1.
    ModelAcl(const mw_core::Identity& owner, std::string model_id);

    // Appends `peer` unless listed; the version moves either way.
    std::expected<void, NotOwner> grant(const mw_core::Identity& signer, const mw_core::PeerId& peer);
    // Removes every occurrence of `peer`; the version moves even when it was not listed.
    std::expected<void, NotOwner> revoke(const mw_core::Identity& signer, const mw_core::PeerId& peer);

    // The owner and the allowed peers.
    bool can_access(const mw_core::PeerId& peer) const;

    // "marrowfen:model-acl:v1:", owner key, model id, version (u64 LE), each allowed key; no hash.
    std::vector<uint8_t> signable_payload() const;

    const mw_core::PeerId& owner() const { return owner_; }
    const std::string& model_id() const { return model_id_; }
    const std::vector<mw_core::PeerId>& allowed_peers() const { return allowed_; }
    uint64_t version() const { return version_; }
    const mw_core::Identity::Signature& signature() const { return signature_; }

private:
    void sign(const mw_core::Identity& signer);

    mw_core::PeerId owner_;
    std::string model_id_;
    std::vector<mw_core::PeerId> allowed_;
    uint64_t version_ = 1;
    mw_core::Identity::Signature signature_{};
};

}  // namespace mw_collab::acl
