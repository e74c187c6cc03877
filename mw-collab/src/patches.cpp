/*
 * Builds signed patch sets and keeps the ones that verify, listed by repository. PatchSet::create
 * signs what signable_payload returns, and verify recomputes that payload from the current fields,
 * so an edit that changes the payload after signing makes PatchStore::add refuse the set. Accepted
 * sets stay in the order they were added.
 */
#include "mw_collab/patches.hpp"

#include "mw_core/crypto.hpp"

namespace mw_collab::patches {

PatchSet PatchSet::create(const mw_core::Identity& author, const mw_core::PeerId& repo_owner, std::string repo,
                          std::string target_branch, std::string title, std::string description,
                          std::vector<std::vector<uint8_t>> patches) {
    PatchSet set{mw_core::crypto::uuid_v4(), author.peer_id(), repo_owner, std::move(repo), std::move(target_branch),
                 std::move(title), std::move(description), std::move(patches), {}};
    // The signature field is still empty here; the payload does not read it.
    set.signature = author.sign(set.signable_payload());
    return set;
}

std::vector<uint8_t> PatchSet::signable_payload() const {
    std::vector<uint8_t> out;
    auto append = [&](const auto& range) { out.insert(out.end(), range.begin(), range.end()); };
    append(id);
    append(author.bytes());
    append(repo_owner.bytes());
    append(repo);
    append(target_branch);
    append(title);
    append(description);
    // Patches are signed in list order, so swapping two different ones generally changes the
    // payload.
    for (const auto& p : patches) append(p);
    return out;
}

bool PatchSet::verify() const {
    return mw_core::identity::verify_signature(author, signable_payload(), signature).has_value();
}

bool PatchStore::add(PatchSet set) {
    if (!set.verify()) return false;
    sets_.push_back(std::move(set));
    return true;
}

// The references point at the store's own elements, so the result must not outlive the store.
std::vector<std::reference_wrapper<const PatchSet>> PatchStore::for_repo(std::string_view repo) const {
    std::vector<std::reference_wrapper<const PatchSet>> out;
    for (const auto& s : sets_)
        if (s.repo == repo) out.emplace_back(s);
    return out;
}

}  // namespace mw_collab::patches
