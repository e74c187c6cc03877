#include "services/folder_locks.hpp"

namespace marrowfen::api {

std::shared_ptr<std::mutex> FolderLocks::of(const std::filesystem::path& folder) {
    std::lock_guard held(m_);
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks_[folder.string()];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

}  // namespace marrowfen::api
