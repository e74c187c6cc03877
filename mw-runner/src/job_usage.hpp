#pragma once
// What a local job used at its peak: CPU (percent of one core), memory and disk. Followed while it
// runs from its processes (every process below its shell, through /proc) and its folders, and
// completed at its end from what the kernel counted for the shell and the children it reaped
// and from the job's memory cgroup where it has one.
#include <chrono>
#include <cstdint>
#include <optional>

#include "mw_jobs/result.hpp"

namespace mw_compute::local {

// The processes of the tree led by one process, at one moment.
struct TreeSample {
    uint64_t cpu_ticks = 0;  // user and system time of each, and of the children each reaped
    uint64_t rss_bytes = 0;  // resident memory, summed
    size_t processes = 0;
};

// None when `leader` is gone.
std::optional<TreeSample> sample_tree(int leader);

class JobUsage {
public:
    using Clock = std::chrono::steady_clock;

    // The job's start, where its processes have used no CPU yet: the first window opens here.
    void started(Clock::time_point at) { window_start_ = std::pair{uint64_t{0}, at}; }
    // A look at the running job's processes; a CPU figure needs two looks at least `min_window`
    // apart, so a short burst between close looks does not read as a core and a half.
    void observe(const TreeSample& sample, Clock::time_point at);
    // The size of the job's writable folders at one look.
    void observe_disk(uint64_t bytes) { peak_disk_ = std::max(peak_disk_, bytes); }
    void observe_memory(uint64_t bytes) { peak_memory_ = std::max(peak_memory_, bytes); }
    // At its end: the CPU time the shell and what it reaped used over the whole run, and the
    // largest resident size among them.
    void finish(uint64_t cpu_usec, uint64_t max_rss_bytes, std::chrono::nanoseconds wall);

    result::ResourceUsage figures() const;

    static constexpr std::chrono::milliseconds min_window{400};

private:
    std::optional<std::pair<uint64_t, Clock::time_point>> window_start_;
    double peak_cpu_ = 0;
    uint64_t peak_memory_ = 0, peak_disk_ = 0;
};

}  // namespace mw_compute::local
