#pragma once
// The announcement of one hosted repository, read from the repository with git.
#include <chrono>
#include <filesystem>

#include "mw_core/config.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/protocol.hpp"

namespace marrowfen::repo_manager {

// A git question that takes longer than this gets its fallback answer, so a stuck repository
// (a hung network file system, a lock) cannot stall the network start-up.
inline constexpr std::chrono::seconds git_timeout{10};

class RepoManager {
public:
    explicit RepoManager(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    // Owner: this node; head: "git rev-parse HEAD" or "0000000"; default branch:
    // "git symbolic-ref --short HEAD" or "main". Always gives a signed announcement.
    mw_core::protocol::RepoAnnouncement make_announcement(const mw_core::Identity& identity,
                                                          const mw_core::config::RepoConfig& repo) const;

    const std::filesystem::path& data_dir() const { return data_dir_; }

private:
    std::filesystem::path data_dir_;
};

}  // namespace marrowfen::repo_manager
