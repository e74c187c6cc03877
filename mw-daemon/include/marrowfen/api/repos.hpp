#pragma once
// The routes over hosted repositories: hosting, cloning, history views and browsing.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "marrowfen/api/http.hpp"
#include "mw_core/config.hpp"

namespace marrowfen::api {

void register_repo_hosting_routes(Router& r);  // repos_hosting.cpp: /api/repos, /api/repos/{name}
void register_repo_clone_route(Router& r);     // clone_route.cpp: POST /api/repos/clone
void register_repo_view_routes(Router& r);     // repos_views.cpp: refs, branches, log, ci-config
void register_repo_browse_routes(Router& r);   // repos_browse.cpp: tree, file

// Every repository route.
void register_repo_routes(Router& r);

// {"clone_url","description","name","owner","path","seeding"} of one hosted repository; the
// clone URL carries the display name's short tag when one is set, else the owner's id.
nlohmann::json repo_to_json(const mw_core::config::RepoConfig& repo);

// The repository name a clone URL gives (its last path piece without ".git"), or nothing when
// the URL has no usable one.
std::optional<std::string> clone_repo_name(std::string_view url);

// The last five lines of git's standard error, newest first, joined with line feeds.
std::string stderr_tail(std::string_view err);

}  // namespace marrowfen::api
