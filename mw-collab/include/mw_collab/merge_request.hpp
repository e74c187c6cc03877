#pragma once
// Requests to merge a branch of a source repository into a branch of a hosted repository.
// Kept in memory only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_core/identity.hpp"

namespace mw_collab::merge_request {

enum class MergeRequestStatus { Open, Merged, Closed };

// "open", "merged" or "closed".
std::string_view status_name(MergeRequestStatus s);

struct MergeRequest {
    std::string id;
    mw_core::PeerId author;
    std::string source_repo;
    std::string source_branch;
    mw_core::PeerId target_owner;
    std::string target_repo;
    std::string target_branch;
    std::string title;
    std::string description;
    mw_core::Identity::Signature signature{};

    // Draws a fresh id and signs with `author`.
    static MergeRequest create(const mw_core::Identity& author, std::string source_repo, std::string source_branch,
                               const mw_core::PeerId& target_owner, std::string target_repo,
                               std::string target_branch, std::string title, std::string description);

    // Fields in declaration order, concatenated without tags or lengths.
    std::vector<uint8_t> signable_payload() const;
    bool verify() const;
};

class MergeRequestStore {
public:
    // Keeps the request only when its signature verifies; writes no status.
    bool add(MergeRequest request);
    const MergeRequest* get(std::string_view id) const;
    std::vector<std::reference_wrapper<const MergeRequest>> for_repo(std::string_view target_repo) const;
    // Any change is allowed; false only when no stored request has `id`.
    bool set_status(std::string_view id, MergeRequestStatus status);
    // Open when nothing was set, also for unknown ids.
    MergeRequestStatus status_of(std::string_view id) const;
    // How many stored requests of `author` are still open.
    size_t open_by(const mw_core::PeerId& author) const;

private:
    std::vector<MergeRequest> requests_;
    std::map<std::string, MergeRequestStatus, std::less<>> statuses_;
};

}  // namespace mw_collab::merge_request
