#pragma once
// Who may read a model's manifest and blobs: an open model (no access list) everyone; a
// restricted one the local user and the peers its list lets in.
#include <string_view>

#include "http/model_caller.hpp"
#include "mw_core/types.hpp"

namespace marrowfen::api {

struct AppState;

bool model_open_to(const AppState& s, std::string_view model_id, const ModelCaller& caller);

// A blob is refused as soon as one stored collection that lists it is a model closed to the caller.
bool blob_open_to(const AppState& s, const mw_core::BlobId& blob, const ModelCaller& caller);

}  // namespace marrowfen::api
