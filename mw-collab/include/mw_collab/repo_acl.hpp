#pragma once
// The owner-signed push access list of one hosted repository. Kept in memory only (the grants
// are stored in the configuration); version and signature are rebuilt at every start.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mw_core/identity.hpp"

namespace mw_collab::acl {

struct AccessGrant {
    mw_core::PeerId peer_id;
    std::string ref_pattern;  // "*", a prefix ending in "*", or an exact ref name

    bool operator==(const AccessGrant&) const = default;
};

// A change asked by someone other than the owner.
struct NotOwner {};

class RepoAcl {
public:
    // An empty list owned and signed by `owner`, version 1.
    RepoAcl(const mw_core::Identity& owner, std::string repo_name);

    // Replaces any grant of `peer` by one for `ref_pattern`, at the end of the list.
    std::expected<void, NotOwner> grant(const mw_core::Identity& signer, const mw_core::PeerId& peer,
                                        std::string ref_pattern);
    // Removes every grant of `peer`; the version moves even when there was none.
    std::expected<void, NotOwner> revoke(const mw_core::Identity& signer, const mw_core::PeerId& peer);

    // The owner may push anything; others need a grant whose pattern matches.
    bool can_push(const mw_core::PeerId& peer, std::string_view ref_name) const;

    // owner key, repo name, version (u64 LE), then each grant's key and pattern; no tag, no hash.
    std::vector<uint8_t> signable_payload() const;
    void sign(const mw_core::Identity& signer);

    const mw_core::PeerId& owner() const { return owner_; }
    const std::string& repo_name() const { return repo_name_; }
    const std::vector<AccessGrant>& grants() const { return grants_; }
    uint64_t version() const { return version_; }
    const mw_core::Identity::Signature& signature() const { return signature_; }

private:
    mw_core::PeerId owner_;
    std::string repo_name_;
    std::vector<AccessGrant> grants_;
    uint64_t version_ = 1;
    mw_core::Identity::Signature signature_{};
};

// Whether one grant pattern covers a ref name.
bool pattern_matches(std::string_view pattern, std::string_view ref_name);

}  // namespace mw_collab::acl
