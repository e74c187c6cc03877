#pragma once
// What the blob routes decide about files of the daemon's host that a job token names.
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "mw_daemon/http/router.hpp"
#include "mw_lfs/blob.hpp"

namespace marrowfen::api {

struct AppState;

// The folder a job runs in: "jobs/<job id>" in the data folder.
std::filesystem::path job_folder_of(const std::filesystem::path& data_dir, std::string_view job_id);

// For an absolute `path` that names something strictly inside `folder` (by its text, ".."
// resolved; `folder` also as the file system resolves it): that form of the folder and the path
// relative to it. Links are not followed here: the caller opens the file without leaving the folder.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> relative_inside(
    const std::filesystem::path& path, const std::filesystem::path& folder);

// The regular file `rel` of a job's `folder`, opened without leaving the folder, when it is the
// job's own: one link only and on the folder's file system, so not a hard link to a file of the
// node made from inside the job. -1 otherwise.
int open_job_file(const std::filesystem::path& folder, const std::filesystem::path& rel);

// Whether every repository whose jobs left the blob as an artifact or saved it as a cache is
// open to the caller (a job token: only its own repository).
bool owners_open_to(const Request& req, const AppState& s, const mw_core::BlobId& id);

// After a store: this node seeds the blob, and the network hears of it once the lock is gone.
Task<void> publish_blob(const SharedState& state, const mw_lfs::blob::BlobMeta& meta);

}  // namespace marrowfen::api
