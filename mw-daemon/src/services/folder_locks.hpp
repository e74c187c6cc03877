#pragma once
// One lock per folder, for work that must not meet itself in one folder (two runs of one model
// laying out its files). A folder's lock lives while someone holds it.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mw_core/lock_rule.hpp"

namespace marrowfen::api {

class FolderLocks {
public:
    // The lock of `folder`, the same for every caller while one holds it. The lock itself is held
    // across the folder's disk work: a plain mutex, taken under no other lock.
    std::shared_ptr<std::mutex> of(const std::filesystem::path& folder);

private:
    // Guards the table only: nothing slow under it.
    mw_core::lock_rule::RuledMutex m_{"the folder lock table"};
    std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace marrowfen::api
