#include "services/remote_exchange.hpp"

#include <system_error>

namespace marrowfen::api {

TempFile::~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

std::expected<std::filesystem::path, std::string> RemoteExchange::folder(const FolderMaker& make) {
    std::lock_guard g(folder_m_);
    std::error_code ec;
    if (folder_ && std::filesystem::is_directory(*folder_, ec)) return *folder_;
    auto made = make();
    if (!made) return made;
    folder_ = *made;
    return made;
}

std::shared_ptr<TempFile> RemoteExchange::cached_bundle(const std::string& repo_folder, const std::string& refs_key) const {
    std::lock_guard l(cache_m_);
    if (auto it = bundles_.find(repo_folder); it != bundles_.end() && it->second.refs_key == refs_key)
        return it->second.file;
    return nullptr;
}

void RemoteExchange::store_bundle(const std::string& repo_folder, std::string refs_key, std::shared_ptr<TempFile> file) {
    CachedBundle entry{std::move(refs_key), std::move(file)};
    {
        std::lock_guard l(cache_m_);
        std::swap(bundles_[repo_folder], entry);
    }
    // `entry` now holds the bundle replaced, whose file goes here, outside the lock.
}

bool RemoteExchange::take_bundle(unsigned cap) {
    unsigned n = live_bundles_.load();
    while (n < cap)
        if (live_bundles_.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

void RemoteExchange::give_back_bundle() { live_bundles_.fetch_sub(1); }

}  // namespace marrowfen::api
