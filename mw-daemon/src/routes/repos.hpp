#pragma once
// The routes over hosted repositories: hosting, cloning, history views and browsing.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mw_daemon/http/router.hpp"
#include "mw_core/config.hpp"

namespace marrowfen::api {

// {"clone_url","description","name","owner","path","seeding"} of one hosted repository; the
// clone URL carries the display name's short tag when one is set, else the owner's id.
nlohmann::json repo_to_json(const mw_core::config::RepoConfig& repo);

// The repository name a clone URL gives (its last path piece without ".git"), or nothing when
// the URL has no usable one.
std::optional<std::string> clone_repo_name(std::string_view url);

// The last five lines of git's standard error, newest first, joined with line feeds.
std::string stderr_tail(std::string_view err);

}  // namespace marrowfen::api
