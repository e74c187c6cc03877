#pragma once
// The repositories this node hosts, beyond their entries in the configuration: the push access
// lists of those it owns, and the machinery that git work on them runs on.
#include <map>
#include <memory>
#include <string>

#include "mw_collab/repo_acl.hpp"

namespace marrowfen::api {

class RepoWork;  // services/repo_work.hpp

struct HostedRepos {
    // Push access lists of the hosted repositories this node owns, by repository name.
    std::map<std::string, mw_collab::acl::RepoAcl> acls;
    // Thread pools for git runs and the per-repository push order. Thread-safe on its own: a
    // handler copies the pointer under the state lock and uses it after releasing the lock.
    std::shared_ptr<RepoWork> work;
};

}  // namespace marrowfen::api
