#include "mw_daemon/routes/repo_access.hpp"

#include "mw_daemon/http/auth.hpp"
#include "mw_daemon/http/model_caller.hpp"
#include "mw_daemon/services/hosted_repos.hpp"
#include "mw_daemon/services/state.hpp"
#include "mw_core/peer_call.hpp"

namespace marrowfen::api {

bool repo_is_private(const AppState& s, std::string_view repo) {
    for (const auto& r : s.config.repos)
        if (r.name == repo) return !r.seeding;
    return false;
}

bool repo_open_to(const Request& req, const AppState& s, std::string_view repo) {
    if (!repo_is_private(s, repo)) return true;
    if (check_auth(req, s.api_token, std::nullopt)) return true;
    if (auto bound = job_caller_repo(req, s.api_token, s.identity.peer_id())) return !bound->empty() && *bound == repo;
    auto caller = authenticate_model_caller(req, s.api_token, method_name(req.method), req.path, {},
                                            mw_core::identity::unix_now_secs());
    if (caller.kind != ModelCaller::Kind::Peer) return false;
    auto it = s.repos->acls.find(std::string(repo));
    if (it == s.repos->acls.end()) return false;
    if (it->second.owner() == caller.peer) return true;
    for (const auto& grant : it->second.grants())
        if (grant.peer_id == caller.peer) return true;
    return false;
}

}  // namespace marrowfen::api
