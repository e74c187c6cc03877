/*
 * Reads container stats reports and keeps the highest memory and CPU use seen. parse_stats_report
 * picks the counters out of one JSON report, and observe compares them with those of the report
 * before, so a CPU figure needs two reports, given in order.
 */
#include "mw_runner/usage_sampling.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace mw_compute::runner {
namespace {

// Goes one object deeper per key. A missing key, a non-object on the way and a negative or
// fractional value all give nullopt.
std::optional<uint64_t> unsigned_at(const nlohmann::json& j, std::initializer_list<const char*> path) {
    const nlohmann::json* cur = &j;
    for (const char* key : path) {
        if (!cur->is_object()) return std::nullopt;
        auto it = cur->find(key);
        if (it == cur->end()) return std::nullopt;
        cur = &*it;
    }
    if (!cur->is_number_unsigned()) return std::nullopt;
    return cur->get<uint64_t>();
}

}  // namespace

std::optional<StatsReport> parse_stats_report(std::string_view json) {
    // With exceptions off, bad JSON gives a discarded value, which is no object.
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    StatsReport r;
    r.memory_usage = unsigned_at(j, {"memory_stats", "usage"});
    r.cpu_total = unsigned_at(j, {"cpu_stats", "cpu_usage", "total_usage"}).value_or(0);
    r.system_total = unsigned_at(j, {"cpu_stats", "system_cpu_usage"}).value_or(0);
    r.online_cpus = unsigned_at(j, {"cpu_stats", "online_cpus"});
    if (auto cs = j.find("cpu_stats"); cs != j.end() && cs->is_object())
        if (auto cu = cs->find("cpu_usage"); cu != cs->end() && cu->is_object())
            if (auto pc = cu->find("percpu_usage"); pc != cu->end() && pc->is_array()) r.percpu_count = pc->size();
    return r;
}

void ContainerPeakStats::observe(const StatsReport& report) {
    if (report.memory_usage) peak_mem_bytes = std::max(peak_mem_bytes, *report.memory_usage);
    // Both counters must have grown, which keeps the unsigned differences from wrapping and the
    // divisor above zero.
    if (has_prev && report.cpu_total > prev_cpu_total && report.system_total > prev_system_total) {
        uint64_t cpus = report.online_cpus ? *report.online_cpus : report.percpu_count.value_or(0);
        if (cpus == 0) cpus = 1;
        // CPU time up by 500 while system time rose by 1000, on 4 CPUs, gives 0.5 * 4 * 100 = 200
        // percent.
        const double percent = static_cast<double>(report.cpu_total - prev_cpu_total) /
                               static_cast<double>(report.system_total - prev_system_total) *
                               static_cast<double>(cpus) * 100.0;
        if (std::isfinite(percent)) peak_cpu_percent = std::max(peak_cpu_percent, percent);
    }
    prev_cpu_total = report.cpu_total;
    prev_system_total = report.system_total;
    has_prev = true;
}

}  // namespace mw_compute::runner
