#pragma once
// CPU and memory peaks of a running job container, from the engine's one-shot statistics reports.
#include <cstdint>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

namespace mw_compute::runner {

// The figures of one statistics report that the peaks use.
struct StatsReport {
    std::optional<uint64_t> memory_usage;  // "memory_stats"."usage"
    uint64_t cpu_total = 0;                // "cpu_stats"."cpu_usage"."total_usage", nanoseconds
    uint64_t system_total = 0;             // "cpu_stats"."system_cpu_usage"; 0 when absent
    std::optional<uint64_t> online_cpus;   // "cpu_stats"."online_cpus"
    std::optional<uint64_t> percpu_count;  // entries of "cpu_stats"."cpu_usage"."percpu_usage"
};

// The report's figures from the engine's JSON body; none when it is not a JSON object. Members
// that are missing or not unsigned integers count as absent (0 for the two totals).
std::optional<StatsReport> parse_stats_report(std::string_view json);

// The sampler's running state for one container.
struct ContainerPeakStats {
    uint64_t prev_cpu_total = 0;
    uint64_t prev_system_total = 0;
    double peak_cpu_percent = 0;  // percent of one core
    uint64_t peak_mem_bytes = 0;
    bool has_prev = false;

    // Raises the memory peak; from the second report on, raises the CPU peak by the share of
    // host CPU time the container used since the previous report, times the CPU count. Every
    // report becomes the previous one, even one whose counters went backwards.
    void observe(const StatsReport& report);
};

// Peaks shared between the sampler task and the runner that reads them after the wait.
struct PeakCell {
    std::mutex mutex;
    double cpu_percent = 0;
    uint64_t mem_bytes = 0;
    // Set by the run once the container ended; the sampler ends at its next look. A flag, not a
    // cancellation: a cancellation emitted from another thread of the pool raced the sampler's
    // own socket read as it completed.
    std::atomic<bool> stop{false};

    void store(const ContainerPeakStats& s) {
        std::lock_guard lock(mutex);
        cpu_percent = s.peak_cpu_percent;
        mem_bytes = s.peak_mem_bytes;
    }
};

}  // namespace mw_compute::runner
