#include "services/collections.hpp"

namespace marrowfen::api {

void CollectionService::rebuild_acls(const mw_core::Identity& identity,
                                     const std::map<std::string, std::vector<mw_core::PeerId>>& grants) {
    for (const auto& [model, peers] : grants) {
        mw_collab::acl::ModelAcl acl(identity, model);
        for (const auto& p : peers) (void)acl.grant(identity, p);
        model_acls.insert_or_assign(model, std::move(acl));
    }
}

std::optional<bool> CollectionService::access(std::string_view model_id, const mw_core::PeerId& peer) const {
    auto it = model_acls.find(model_id);
    if (it == model_acls.end()) return std::nullopt;
    return it->second.can_access(peer);
}

bool valid_collection_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace marrowfen::api
