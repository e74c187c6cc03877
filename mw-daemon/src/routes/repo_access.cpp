#include "routes/repo_access.hpp"

#include "http/auth.hpp"
#include "http/model_caller.hpp"
#include "services/hosted_repos.hpp"
#include "services/state.hpp"
#include "mw_core/peer_call.hpp"

namespace marrowfen::api {

bool hidden_from(const Request& req, const AppState& s, std::string_view repo) {
    return repo_is_private(s, repo) && !check_auth(req, s.api_token, std::nullopt);
}

RepoViewer repo_viewer(const Request& req, const AppState& s) {
    RepoViewer who;
    if (check_auth(req, s.api_token, std::nullopt)) {
        who.local = true;
        return who;
    }
    who.job_repo = job_caller_repo(req, s.api_token, s.identity.peer_id());
    if (who.job_repo) return who;
    auto caller = authenticate_model_caller(req, s.api_token, method_name(req.method), req.path, {},
                                            mw_core::identity::unix_now_secs());
    if (caller.kind == ModelCaller::Kind::Peer) who.peer = caller.peer;
    return who;
}

bool repo_open_to(const RepoViewer& who, const AppState& s, std::string_view repo) {
    if (!repo_is_private(s, repo)) return true;
    if (who.local) return true;
    if (who.job_repo) return may_act_on(who.job_repo, repo);
    if (!who.peer) return false;
    auto it = s.repos->acls.find(std::string(repo));
    if (it == s.repos->acls.end()) return false;
    if (it->second.owner() == *who.peer) return true;
    for (const auto& grant : it->second.grants())
        if (grant.peer_id == *who.peer) return true;
    return false;
}

bool repo_open_to(const Request& req, const AppState& s, std::string_view repo) {
    // A repository that is seeded asks nothing of the caller.
    if (!repo_is_private(s, repo)) return true;
    return repo_open_to(repo_viewer(req, s), s, repo);
}

}  // namespace marrowfen::api
