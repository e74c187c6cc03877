#pragma once
// Who reads blobs and collections: the local user (API token or session cookie), another node
// (a valid signed peer call), or nobody known; and whether such a caller may read a blob.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "mw_daemon/http/router.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/types.hpp"
#include "mw_lfs/collection.hpp"

namespace marrowfen::api {

struct ModelCaller {
    enum class Kind { Local, Peer, Unauthenticated };
    Kind kind = Kind::Unauthenticated;
    mw_core::PeerId peer{};  // for Peer

    static ModelCaller local() { return {Kind::Local, {}}; }
    static ModelCaller from_peer(mw_core::PeerId p) { return {Kind::Peer, p}; }
};

// Never fails: a missing or malformed credential gives Unauthenticated. `path` is the request
// path without its query; `now` the Unix time the peer-call window is checked against.
ModelCaller authenticate_model_caller(const Request& req, std::string_view api_token, std::string_view method,
                                      std::string_view path, std::span<const uint8_t> body, int64_t now);

// The model access list of a collection: nothing when the collection has none (it does not
// restrict); else whether the list lets that peer in (its owner or an allowed peer).
using AclLookup = std::function<std::optional<bool>(std::string_view collection_id, const mw_core::PeerId& peer)>;

// A local caller reads every blob; anyone else is refused as soon as one collection that lists
// the blob has an access list that does not let them in.
bool blob_accessible(const mw_lfs::collection::CollectionStore& collections, const AclLookup& acl,
                     const mw_core::BlobId& blob, const ModelCaller& caller);

}  // namespace marrowfen::api
