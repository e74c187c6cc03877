#pragma once
// Patch sets proposed for a branch of a hosted repository. Kept in memory only.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_core/identity.hpp"

namespace mw_collab::patches {

struct PatchSet {
    std::string id;
    mw_core::PeerId author;
    mw_core::PeerId repo_owner;
    std::string repo;
    std::string target_branch;
    std::string title;
    std::string description;
    std::vector<std::vector<uint8_t>> patches;
    mw_core::Identity::Signature signature{};

    // Draws a fresh id and signs with `author`.
    static PatchSet create(const mw_core::Identity& author, const mw_core::PeerId& repo_owner, std::string repo,
                           std::string target_branch, std::string title, std::string description,
                           std::vector<std::vector<uint8_t>> patches);

    // id, author, repo_owner, then every text and patch, concatenated without tags or lengths.
    std::vector<uint8_t> signable_payload() const;
    bool verify() const;
};

class PatchStore {
public:
    // Keeps the set only when its signature verifies.
    bool add(PatchSet set);
    std::vector<std::reference_wrapper<const PatchSet>> for_repo(std::string_view repo) const;

private:
    std::vector<PatchSet> sets_;
};

}  // namespace mw_collab::patches
