#pragma once
// The repositories this node hosts, beyond their entries in the configuration: the push access
// lists of those it owns, and the machinery that git work on them runs on.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "mw_collab/repo_acl.hpp"
#include "mw_core/config.hpp"

namespace marrowfen::api {

class RepoWork;  // services/repo_work.hpp
struct AppState;

struct HostedRepos {
    // Push access lists of the hosted repositories this node owns, by repository name.
    std::map<std::string, mw_collab::acl::RepoAcl> acls;
    // Thread pools for git runs and the per-repository push order. Thread-safe on its own: a
    // handler copies the pointer under the state lock and uses it after releasing the lock.
    std::shared_ptr<RepoWork> work;
};

// The git pools and push order of the hosted repositories; read under a guard of the state, used
// after it is released.
std::shared_ptr<RepoWork> repo_work(const AppState& state);

// The first configured repository of that name.
const mw_core::config::RepoConfig* find_repo(const mw_core::config::Config& config, std::string_view name);

// A configured repository whose seeding is off.
bool repo_is_private(const AppState& s, std::string_view repo);

}  // namespace marrowfen::api
