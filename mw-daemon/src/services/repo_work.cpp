#include "services/repo_work.hpp"

#include <algorithm>
#include <thread>

namespace marrowfen::api {

namespace {
unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// Browsing is served to anyone who asks: the git children of an address with several requests
// under way leave the CPU to pushes, to other addresses and to the machine's own work (a push's
// git and remote helper run beside the daemon).
constexpr int kBrowseChildNice = 10;
}  // namespace

// Browsing gets two threads a core (at least 8), transfers one a core (at least 4): each waits on
// a git child most of its time.
RepoWork::RepoWork() : RepoWork(std::clamp(2 * hardware_threads(), 8u, 64u), std::clamp(hardware_threads(), 4u, 32u)) {}

RepoWork::RepoWork(unsigned browse_threads, unsigned transfer_threads)
    : browse_threads_(std::max(1u, browse_threads)),
      transfer_threads_(std::max(1u, transfer_threads)),
      browse_(browse_threads_, kBrowseChildNice),
      transfers_(transfer_threads_) {}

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

std::shared_ptr<const std::string> FixedGitCache::get(const std::string& key) {
    std::lock_guard g(m_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
}

void FixedGitCache::put(const std::string& key, std::string value) {
    const size_t cost = key.size() + value.size();
    if (cost > max_bytes_ / 8) return;
    auto shared = std::make_shared<const std::string>(std::move(value));
    std::lock_guard g(m_);
    if (index_.contains(key)) return;  // the same bytes, put by a concurrent run
    lru_.emplace_front(key, std::move(shared));
    index_.emplace(lru_.front().first, lru_.begin());
    bytes_ += cost;
    while (!lru_.empty() && (bytes_ > max_bytes_ || lru_.size() > max_entries_)) {
        auto& last = lru_.back();
        bytes_ -= last.first.size() + last.second->size();
        index_.erase(last.first);
        lru_.pop_back();
    }
}

size_t FixedGitCache::bytes() const {
    std::lock_guard g(m_);
    return bytes_;
}

size_t FixedGitCache::entries() const {
    std::lock_guard g(m_);
    return lru_.size();
}

}  // namespace marrowfen::api
