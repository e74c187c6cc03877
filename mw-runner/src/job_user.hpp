#pragma once
// The user and group of one local job of a root daemon: ids of its own, which no account, no
// group, no subordinate range of /etc/subuid or /etc/subgid and no running process holds, and
// which no other job holds while it runs. So no other process of the machine that is not root
// shares the job's uid: none can read its /proc entries, its root or its environment, or trace it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace mw_compute::local {

// The range the ids are taken from: above the ranges that accounts, dynamic users and
// containers use by convention, below the foreign-image range.
inline constexpr uint32_t kJobIdFirst = 0x70000000u;
inline constexpr uint32_t kJobIdCount = 0x10000u;

class JobUser {
public:
    JobUser() = default;
    JobUser(JobUser&& other) noexcept : id_(other.id_), held_(other.held_) { other.held_ = false; }
    JobUser& operator=(JobUser&&) = delete;
    JobUser(const JobUser&) = delete;
    ~JobUser();

    // The id serves as uid and gid alike.
    uint32_t uid() const { return id_; }
    uint32_t gid() const { return id_; }

    // Ids of their own for one job, held until the value goes. The ids after the last one given
    // come first, so an id comes back only after the whole range was used.
    static std::expected<JobUser, std::string> take(const std::filesystem::path& etc = "/etc",
                                                    const std::filesystem::path& proc = "/proc");

private:
    explicit JobUser(uint32_t id) : id_(id), held_(true) {}
    uint32_t id_ = 0;
    bool held_ = false;
};

}  // namespace mw_compute::local
