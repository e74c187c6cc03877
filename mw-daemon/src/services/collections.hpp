#pragma once
// The collections this node knows (created here or fetched from peers, memory only), the ones it
// wants from peers, the access lists of its private models and the slots of model runs. Used
// under the state's lock, but for the slots, which lock themselves.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mw_collab/model_acl.hpp"
#include "mw_core/identity.hpp"
#include "services/inference_slots.hpp"
#include "mw_lfs/collection.hpp"

namespace marrowfen::api {

struct CollectionService {
    mw_lfs::collection::CollectionStore collections;
    // Manifest ids the fetch tick asks providers for.
    std::set<std::string> wanted_collections;
    // Model id to its access list; a model without one is open.
    std::map<std::string, mw_collab::acl::ModelAcl, std::less<>> model_acls;
    // Runs of the backend under way here; copied out under the lock, taken and freed without it.
    std::shared_ptr<InferenceSlots> inference_slots = std::make_shared<InferenceSlots>();

    // Lists for every configured entry, each replaying its grants: version 1 plus the grants.
    void rebuild_acls(const mw_core::Identity& identity,
                      const std::map<std::string, std::vector<mw_core::PeerId>>& grants);
    // Nothing when the model is open; else whether its list lets the peer in.
    std::optional<bool> access(std::string_view model_id, const mw_core::PeerId& peer) const;
};

// A model or collection id as the changing routes take it: 1 to 128 ASCII letters, digits, "-"
// or "_".
bool valid_collection_id(std::string_view id);

}  // namespace marrowfen::api
