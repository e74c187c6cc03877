/*
 * Keeps an owner-signed list of which peers may push to which refs of one repository. A change
 * goes through grant or revoke, which check that the signer is the owner, edit the grants, raise
 * the version and then sign the new state. can_push reads the same grants through pattern_matches
 * and does not check the signature.
 */
#include "mw_collab/repo_acl.hpp"

#include <algorithm>

namespace mw_collab::acl {

RepoAcl::RepoAcl(const mw_core::Identity& owner, std::string repo_name)
    : owner_(owner.peer_id()), repo_name_(std::move(repo_name)) {
    sign(owner);
}

std::expected<void, NotOwner> RepoAcl::grant(const mw_core::Identity& signer, const mw_core::PeerId& peer,
                                             std::string ref_pattern) {
    if (signer.peer_id() != owner_) return std::unexpected(NotOwner{});
    // Dropping the old grant first keeps one pattern per peer: a new grant replaces the earlier
    // one and moves to the end, which also changes the signed order.
    std::erase_if(grants_, [&](const AccessGrant& g) { return g.peer_id == peer; });
    grants_.push_back(AccessGrant{peer, std::move(ref_pattern)});
    ++version_;
    sign(signer);
    return {};
}

std::expected<void, NotOwner> RepoAcl::revoke(const mw_core::Identity& signer, const mw_core::PeerId& peer) {
    if (signer.peer_id() != owner_) return std::unexpected(NotOwner{});
    std::erase_if(grants_, [&](const AccessGrant& g) { return g.peer_id == peer; });
    // The version rises even when the peer had no grant, and it must do so before signing because
    // the payload includes it.
    ++version_;
    sign(signer);
    return {};
}

bool pattern_matches(std::string_view pattern, std::string_view ref_name) {
    if (pattern == "*") return true;
    if (!pattern.empty() && pattern.back() == '*') return ref_name.starts_with(pattern.substr(0, pattern.size() - 1));
    return pattern == ref_name;
}

bool RepoAcl::can_push(const mw_core::PeerId& peer, std::string_view ref_name) const {
    if (peer == owner_) return true;
    return std::ranges::any_of(grants_, [&](const AccessGrant& g) {
        return g.peer_id == peer && pattern_matches(g.ref_pattern, ref_name);
    });
}

std::vector<uint8_t> RepoAcl::signable_payload() const {
    std::vector<uint8_t> out;
    auto append = [&](auto begin, auto end) { out.insert(out.end(), begin, end); };
    append(owner_.bytes().begin(), owner_.bytes().end());
    append(repo_name_.begin(), repo_name_.end());
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(version_ >> (8 * i)));
    for (const auto& g : grants_) {
        append(g.peer_id.bytes().begin(), g.peer_id.bytes().end());
        append(g.ref_pattern.begin(), g.ref_pattern.end());
    }
    return out;
}

void RepoAcl::sign(const mw_core::Identity& signer) { signature_ = signer.sign(signable_payload()); }

}  // namespace mw_collab::acl
