#pragma once
// A cgroup of its own for each local job, bounding its memory and its number of processes where
// the machine lets the daemon make one: the cgroup v1 memory and pids hierarchies, or cgroup2
// where the daemon's own group hands those controllers down. Made below the daemon's own group.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw_compute::local {

// What a job on the machine's own network may not connect or send to: the loopback, the
// unspecified address and the machine's own addresses, except `open_ports` there (the API's, a
// local DNS resolver's); and at no port a multicast group (224.0.0.0/4, ff00::/8), the limited
// broadcast or a broadcast address of the machine's interfaces (`broadcast_v4`).
struct LoopbackFence {
    std::vector<uint16_t> open_ports;
    std::vector<std::array<uint8_t, 4>> own_v4;
    std::vector<std::array<uint8_t, 16>> own_v6;
    std::vector<std::array<uint8_t, 4>> broadcast_v4;
};

// The machine's own addresses other than the loopback and its interfaces' broadcast addresses,
// as the fence needs them, with the API's port open and, when /etc/resolv.conf names a resolver
// on the loopback, port 53.
LoopbackFence machine_fence(std::optional<uint16_t> api_port, const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

// Removes the groups that jobs of a daemon no longer running left behind (the first `create`
// of a process does it too). Gives the folders it looked in.
std::vector<std::filesystem::path> sweep_job_cgroups();

struct CgroupFolders;

class JobCgroup {
public:
    // Nothing where no controller can be had; bounds of 0 are left unset. A fence is set with
    // programs of the kernel on connect() in a cgroup2 group of the job's own, where the machine
    // allows it (`fenced` tells).
    static JobCgroup create(std::string_view job_id, uint64_t memory_bytes, uint64_t max_processes,
                            const LoopbackFence* fence = nullptr);

    JobCgroup() = default;
    JobCgroup(JobCgroup&& other) noexcept;
    JobCgroup& operator=(JobCgroup&&) = delete;
    JobCgroup(const JobCgroup&) = delete;
    ~JobCgroup();

    bool bounds_memory() const { return memory_events_.has_value(); }
    bool bounds_processes() const { return pids_events_.has_value(); }
    bool fenced() const { return fenced_; }
    // Open for writing: the membership files the job's first process joins by writing "0".
    const std::vector<int>& procs_files() const { return procs_fds_; }
    // The bound the job ran into, as the reason it was ended ("memory limit of 512 MB reached").
    std::optional<std::string> breach() const;
    // The most memory the group held since the job joined it (what the kernel charged it: its
    // processes, the files they wrote and their tmpfs), where the kernel tells.
    std::optional<uint64_t> memory_peak() const;

private:
    static JobCgroup settle(CgroupFolders folders, uint64_t memory_bytes, uint64_t max_processes, const LoopbackFence* fence);
    static std::optional<int> open_events(const std::filesystem::path& file);

    std::vector<std::filesystem::path> dirs_;
    std::vector<int> procs_fds_;
    // Open: the files with an "oom_kill" count and with a "max" count.
    std::optional<int> memory_events_, pids_events_;
    // Open: the file of the group's memory peak.
    std::optional<int> memory_peak_;
    uint64_t memory_bytes_ = 0, max_processes_ = 0;
    bool fenced_ = false;
};

}  // namespace mw_compute::local
