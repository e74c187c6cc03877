#pragma once
// Who may see what belongs to a hosted repository that is not seeded (its jobs in the job list,
// their artifacts, the caches its jobs saved): such a repository is private to the node.
#include <optional>
#include <string>
#include <string_view>

#include "mw_daemon/http/router.hpp"
#include "mw_core/identity.hpp"
#include "services/hosted_repos.hpp"

namespace marrowfen::api {

struct AppState;

// Whether a repository that is not seeded hides from this caller as if it did not exist: the views
// of its history, files and lists answer only the local user (API token, session cookie).
bool hidden_from(const Request& req, const AppState& s, std::string_view repo);

// True for a repository that is not private; for a private one only the local user (API token,
// session cookie), a job token minted for that repository, and a peer whose signed request
// comes from the repository's owner or a peer its access list names.
bool repo_open_to(const Request& req, const AppState& s, std::string_view repo);

// The caller of a request as repo_open_to sees it, resolved once for a route that checks many
// rows: the local user, else a job token's repository (as job_caller_repo tells it), else a peer
// whose signed request verified.
struct RepoViewer {
    bool local = false;
    std::optional<std::string> job_repo;
    std::optional<mw_core::PeerId> peer;
};
RepoViewer repo_viewer(const Request& req, const AppState& s);
bool repo_open_to(const RepoViewer& who, const AppState& s, std::string_view repo);

}  // namespace marrowfen::api
