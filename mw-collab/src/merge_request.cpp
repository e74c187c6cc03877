/*
 * Builds signed merge requests and stores those that verify, with their status in a separate map.
 * MergeRequest::create fills a record and signs the bytes from signable_payload; verify rebuilds
 * the same bytes, and the store's add refuses a record that fails it. Status is not part of the
 * signed bytes, so merging or closing a request leaves its signature valid.
 */
#include "mw_collab/merge_request.hpp"

#include "mw_core/crypto.hpp"

namespace mw_collab::merge_request {

// The return after the switch answers for a value that matches no enumerator, such as one cast
// from an integer.
std::string_view status_name(MergeRequestStatus s) {
    switch (s) {
        case MergeRequestStatus::Open: return "open";
        case MergeRequestStatus::Merged: return "merged";
        case MergeRequestStatus::Closed: return "closed";
    }
    return "open";
}

MergeRequest MergeRequest::create(const mw_core::Identity& author, std::string source_repo, std::string source_branch,
                                  const mw_core::PeerId& target_owner, std::string target_repo,
                                  std::string target_branch, std::string title, std::string description) {
    MergeRequest mr{mw_core::crypto::uuid_v4(), author.peer_id(), std::move(source_repo), std::move(source_branch),
                    target_owner, std::move(target_repo), std::move(target_branch), std::move(title),
                    std::move(description), {}};
    // Signing comes last because the payload covers the other fields, including the freshly drawn
    // id.
    mr.signature = author.sign(mr.signable_payload());
    return mr;
}

// The append order is part of the signed format, so moving a field makes existing signatures fail.
// The signature is left out because it is computed from these bytes.
std::vector<uint8_t> MergeRequest::signable_payload() const {
    std::vector<uint8_t> out;
    auto append = [&](const auto& range) { out.insert(out.end(), range.begin(), range.end()); };
    append(id);
    append(author.bytes());
    append(source_repo);
    append(source_branch);
    append(target_owner.bytes());
    append(target_repo);
    append(target_branch);
    append(title);
    append(description);
    return out;
}

bool MergeRequest::verify() const {
    return mw_core::identity::verify_signature(author, signable_payload(), signature).has_value();
}

bool MergeRequestStore::add(MergeRequest request) {
    if (!request.verify()) return false;
    requests_.push_back(std::move(request));
    return true;
}

// The pointer refers to the store's own element and must not outlive the store.
const MergeRequest* MergeRequestStore::get(std::string_view id) const {
    for (const auto& r : requests_)
        if (r.id == id) return &r;
    return nullptr;
}

std::vector<std::reference_wrapper<const MergeRequest>> MergeRequestStore::for_repo(
    std::string_view target_repo) const {
    std::vector<std::reference_wrapper<const MergeRequest>> out;
    for (const auto& r : requests_)
        if (r.target_repo == target_repo) out.emplace_back(r);
    return out;
}

bool MergeRequestStore::set_status(std::string_view id, MergeRequestStatus status) {
    if (get(id) == nullptr) return false;
    statuses_.insert_or_assign(std::string(id), status);
    return true;
}

MergeRequestStatus MergeRequestStore::status_of(std::string_view id) const {
    // A request has no entry until set_status is called, so a missing entry reads as Open, also
    // for an unknown id.
    auto it = statuses_.find(id);
    return it == statuses_.end() ? MergeRequestStatus::Open : it->second;
}

size_t MergeRequestStore::open_by(const mw_core::PeerId& author) const {
    size_t n = 0;
    for (const auto& r : requests_)
        if (r.author == author && status_of(r.id) == MergeRequestStatus::Open) ++n;
    return n;
}

}  // namespace mw_collab::merge_request
