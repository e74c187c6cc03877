#include "marrowfen/api/routes.hpp"
#include "marrowfen/api/web.hpp"

#include "marrowfen/api/blob_routes.hpp"
#include "marrowfen/api/collab.hpp"
#include "marrowfen/api/network.hpp"
#include "marrowfen/api/remote.hpp"
#include "marrowfen/api/repos.hpp"

namespace marrowfen::api {

Router build_router() {
    Router r;
    register_identity_routes(r);
    register_status_routes(r);
    register_daemon_routes(r);
    register_peer_routes(r);
    register_repo_routes(r);
    register_remote_routes(r);
    register_acl_routes(r);
    register_collab_routes(r);
    register_network_routes(r);
    register_blob_routes(r);
    register_web_routes(r);
    return r;
}

}  // namespace marrowfen::api
