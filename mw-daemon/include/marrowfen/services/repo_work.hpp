#pragma once
// Where git work on hosted repositories runs: threads apart from the request threads, one pool
// for browsing (tree, file, log, refs) and one for exchange (pushes, bundles, clones), so that a
// burst of either never queues the other; and the order of pushes to one repository.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "marrowfen/services/rwlock.hpp"

namespace marrowfen::api {

class RepoWork {
public:
    // Pool sizes from the machine's hardware threads: git runs mostly wait on a child process,
    // so each pool has more threads than there are cores.
    RepoWork();
    RepoWork(unsigned browse_threads, unsigned exchange_threads);
    ~RepoWork();
    RepoWork(const RepoWork&) = delete;
    RepoWork& operator=(const RepoWork&) = delete;

    boost::asio::thread_pool& browse() { return browse_; }
    boost::asio::thread_pool& exchange() { return exchange_; }
    unsigned browse_threads() const { return browse_threads_; }
    unsigned exchange_threads() const { return exchange_threads_; }

    // Pushes to one repository folder take this lock exclusively, so that one push's old-value
    // checks and ref moves end before the next begins.
    std::shared_ptr<AsyncRwLock> push_lock(const std::filesystem::path& repo);

private:
    unsigned browse_threads_;
    unsigned exchange_threads_;
    boost::asio::thread_pool browse_;
    boost::asio::thread_pool exchange_;
    std::mutex locks_mutex_;
    std::map<std::string, std::weak_ptr<AsyncRwLock>> push_locks_;
};

}  // namespace marrowfen::api
