#pragma once
// Waiting for a local job's shell: its end, its time limit and the disk quota of its folder, and
// the end of its whole process group. Blocks the calling thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mw_compute::local {

struct ProcessWatch {
    std::chrono::milliseconds time_limit{1000};
    // Measured every `disk_interval` (first check one interval after the start) when quota_mb > 0.
    std::filesystem::path watch_dir{};
    uint64_t quota_mb = 0;
    std::chrono::milliseconds disk_interval{5000};
    // When it turns true the job is killed.
    const std::atomic<bool>* cancel = nullptr;
    // Bytes the job holds outside its folder (its /tmp and /dev/shm), counted against the quota.
    std::function<uint64_t()> extra_disk_bytes{};
    // A bound the job ran into (its memory, its processes), checked every slice and at its end:
    // the job is ended with it as the reason.
    std::function<std::optional<std::string>()> breach{};
    // Called about every `sample_interval` while the job runs (first one interval after the
    // start), to follow what it uses.
    std::function<void()> sample{};
    std::chrono::milliseconds sample_interval{500};
    // Given every measurement of the folder with what it holds outside it. When set, the folder is
    // measured every `disk_interval` also without a quota.
    std::function<void(uint64_t)> disk_seen{};
};

struct WaitOutcome {
    enum class Kind { Exited, Signaled, WaitFailed, TimedOut, OverQuota, Cancelled, OverLimit };
    Kind kind = Kind::WaitFailed;
    int status = 0;      // Exited: the exit status
    std::string detail;  // WaitFailed: the error; OverQuota: the quota error; OverLimit: the bound
    // What the kernel counted for the leader and the children it reaped: CPU time (user and
    // system) and the largest resident size among them.
    uint64_t cpu_usec = 0;
    uint64_t max_rss_bytes = 0;

    // The job's exit code: its status, -1 (signal, failed wait, cancelled, a bound of memory or
    // processes), -2 (time limit), -3 (quota).
    int exit_code() const;
};

// `pid` leads its own process group (it was spawned with one). Whatever ends the wait, every
// process still in that group is killed before the leader is reaped, so nothing the job started
// outlives it.
WaitOutcome watch_process_group(int pid, const ProcessWatch& watch);

}  // namespace mw_compute::local
