#pragma once
// Where git work on hosted repositories runs: threads apart from the request threads, one pool
// for browsing (tree, file, log, refs) and one for transfers (pushes, bundles, clones), so that a
// burst of either never queues the other; browsing runs each client address in turn, so that a
// few addresses at their rate limit do not queue everyone else, and the git children of an
// address asking for several things at once run at a lower CPU priority, so that a flood cannot
// starve a push or another address's browsing; and the order of pushes to one repository.
#include <cstddef>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "services/fair_queue.hpp"
#include "services/log_cache.hpp"
#include "services/rwlock.hpp"

namespace marrowfen::api {

// Outputs of git runs that full object ids fix (a directory listing at a commit, a blob, an
// object id peeled to its commit): they never change, so they are kept for later requests,
// least recently used dropped first, within a bound of bytes and of entries. Thread-safe.
class FixedGitCache {
public:
    FixedGitCache(size_t max_bytes, size_t max_entries) : max_bytes_(max_bytes), max_entries_(max_entries) {}

    std::shared_ptr<const std::string> get(const std::string& key);
    // A value larger than an eighth of the byte bound is not kept.
    void put(const std::string& key, std::string value);

    size_t bytes() const;
    size_t entries() const;

private:
    using Item = std::pair<std::string, std::shared_ptr<const std::string>>;
    size_t max_bytes_, max_entries_;
    mutable std::mutex m_;
    std::list<Item> lru_;  // most recent first
    std::unordered_map<std::string_view, std::list<Item>::iterator> index_;  // keys live in lru_
    size_t bytes_ = 0;
};

class RepoWork {
public:
    // Pool sizes from the machine's hardware threads: git runs mostly wait on a child process,
    // so each pool has more threads than there are cores.
    RepoWork();
    RepoWork(unsigned browse_threads, unsigned transfer_threads);
    ~RepoWork();
    RepoWork(const RepoWork&) = delete;
    RepoWork& operator=(const RepoWork&) = delete;

    FairQueue& browse() { return browse_; }
    // Pushes, bundles, clones and job checkouts, in the order posted, at full priority; the
    // node's own small file and workflow reads beside them run here too.
    boost::asio::thread_pool& transfers() { return transfers_; }
    unsigned browse_threads() const { return browse_threads_; }
    unsigned transfer_threads() const { return transfer_threads_; }

    // Pushes to one repository folder take this lock exclusively, so that one push's old-value
    // checks and ref moves end before the next begins.
    std::shared_ptr<AsyncRwLock> push_lock(const std::filesystem::path& repo);

    // What commit ids fix, for the browsing routes.
    FixedGitCache& fixed() { return fixed_; }
    // The log view's lines at a commit.
    LogCache& logs() { return logs_; }

private:
    unsigned browse_threads_;
    unsigned transfer_threads_;
    FairQueue browse_;
    boost::asio::thread_pool transfers_;
    std::mutex locks_mutex_;
    std::map<std::string, std::weak_ptr<AsyncRwLock>> push_locks_;
    FixedGitCache fixed_{32 * 1024 * 1024, 4096};
    LogCache logs_;
};

}  // namespace marrowfen::api
