#pragma once
// What the git exchange between nodes keeps while the node runs: the private folder of bundles
// in flight, the last bundle made of each repository, and how many bundles are being made.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mw_core/lock_rule.hpp"

namespace marrowfen::api {

// A file removed when the last holder lets go.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(std::filesystem::path p) : path(std::move(p)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
};

class RemoteExchange {
public:
    using FolderMaker = std::function<std::expected<std::filesystem::path, std::string>()>;

    // The private folder, made by `make` the first time it is asked for (and again when it has
    // gone). Callers wait while it is made: the lock is held across that disk work, so it is a
    // plain mutex, taken under no other lock.
    std::expected<std::filesystem::path, std::string> folder(const FolderMaker& make);

    // The last bundle made of the repository in `repo_folder` when it was made from the refs of
    // `refs_key`; none else.
    std::shared_ptr<TempFile> cached_bundle(const std::string& repo_folder, const std::string& refs_key) const;
    void store_bundle(const std::string& repo_folder, std::string refs_key, std::shared_ptr<TempFile> file);

    // A place for one more bundle being made while fewer than `cap` are; give_back_bundle frees it.
    bool take_bundle(unsigned cap);
    void give_back_bundle();

private:
    std::mutex folder_m_;
    std::optional<std::filesystem::path> folder_;

    struct CachedBundle {
        std::string refs_key;
        std::shared_ptr<TempFile> file;
    };
    // Guards the cache only: nothing slow under it (a dropped entry's file goes after it is released).
    mutable mw_core::lock_rule::RuledMutex cache_m_{"the bundle cache"};
    std::map<std::string, CachedBundle> bundles_;

    std::atomic<unsigned> live_bundles_{0};
};

}  // namespace marrowfen::api
