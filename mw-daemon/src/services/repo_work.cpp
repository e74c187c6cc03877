#include "marrowfen/services/repo_work.hpp"

#include <algorithm>
#include <thread>

namespace marrowfen::api {

namespace {
unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

// Browsing gets two threads a core (at least 8), exchange one a core (at least 4): each waits on
// a git child most of its time.
RepoWork::RepoWork() : RepoWork(std::clamp(2 * hardware_threads(), 8u, 64u), std::clamp(hardware_threads(), 4u, 32u)) {}

RepoWork::RepoWork(unsigned browse_threads, unsigned exchange_threads)
    : browse_threads_(std::max(1u, browse_threads)),
      exchange_threads_(std::max(1u, exchange_threads)),
      browse_(browse_threads_),
      exchange_(exchange_threads_) {}

// The pools stop and join: work not yet started is abandoned, as at process end.
RepoWork::~RepoWork() = default;

std::shared_ptr<AsyncRwLock> RepoWork::push_lock(const std::filesystem::path& repo) {
    std::lock_guard g(locks_mutex_);
    std::error_code ec;
    auto key = std::filesystem::weakly_canonical(repo, ec).string();
    if (ec) key = repo.string();
    if (auto existing = push_locks_[key].lock()) return existing;
    auto fresh = std::make_shared<AsyncRwLock>();
    push_locks_[key] = fresh;
    std::erase_if(push_locks_, [](const auto& kv) { return kv.second.expired(); });
    return fresh;
}

}  // namespace marrowfen::api
