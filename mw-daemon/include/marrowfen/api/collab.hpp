#pragma once
// Patch sets and merge requests of hosted repositories.
#include "marrowfen/api/http.hpp"

namespace marrowfen::api {

// /api/repos/{name}/patches and /api/repos/{name}/merge-requests[/{id}/reject]
void register_collab_routes(Router& r);
// collab_accept.cpp: POST /api/repos/{name}/merge-requests/{id}/accept
void register_collab_accept_route(Router& r);

}  // namespace marrowfen::api
