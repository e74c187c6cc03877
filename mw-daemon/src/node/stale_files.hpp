#pragma once
// What a daemon that ended without cleaning up (SIGKILL, a crash, a power cut) leaves behind: the
// temporaries of whole-file writes, blob uploads and downloads cut short, git's temporary packs,
// quarantines and locks in the hosted repositories, the bundles of browsing mirrors, the folders
// of jobs that were running, and the private bundle folders of dead daemons. At start-up none of
// them is in use.
#include <cstddef>
#include <filesystem>

#include "mw_core/config.hpp"

namespace marrowfen::node {

struct StaleSweep {
    std::size_t files = 0;
    std::size_t folders = 0;
};

// The data folder, created when missing, opened to the daemon's user only: the key, the secrets,
// restricted blobs and the scripts of running jobs sit below it.
void make_data_folder_private(const std::filesystem::path& data);

// Removes them; run once at start-up, while the daemon lock is held and before anything writes.
StaleSweep remove_stale_files(const mw_core::config::Config& config);

// The private folders ("marrowfen-exchange-<pid>-…", the workflow snapshots "mf-wf-tree-<pid>-…"
// and "mf-wf-overlay-<pid>-…") under `base` whose process is no longer running, of this user only.
std::size_t remove_dead_daemon_folders(const std::filesystem::path& base);

}  // namespace marrowfen::node
