#pragma once
// Proposed changes to hosted repositories: patch sets and merge requests; memory only,
// forgotten at restart.
#include "mw_collab/merge_request.hpp"
#include "mw_collab/patches.hpp"

namespace marrowfen::api {

struct Collaboration {
    mw_collab::patches::PatchStore patches;
    mw_collab::merge_request::MergeRequestStore merge_requests;
};

}  // namespace marrowfen::api
