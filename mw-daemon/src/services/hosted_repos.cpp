#include "services/hosted_repos.hpp"

#include "services/state.hpp"

namespace marrowfen::api {

std::shared_ptr<RepoWork> repo_work(const AppState& state) { return state.repos->work; }

const mw_core::config::RepoConfig* find_repo(const mw_core::config::Config& config, std::string_view name) {
    for (const auto& r : config.repos)
        if (r.name == name) return &r;
    return nullptr;
}

bool repo_is_private(const AppState& s, std::string_view repo) {
    for (const auto& r : s.config.repos)
        if (r.name == repo) return !r.seeding;
    return false;
}

}  // namespace marrowfen::api
