#include "mw_runner/usage_sampling.hpp"

#include <gtest/gtest.h>

namespace mw_compute::runner {
namespace {

StatsReport report(uint64_t cpu, uint64_t sys, std::optional<uint64_t> online = 4, std::optional<uint64_t> mem = {}) {
    StatsReport r;
    r.cpu_total = cpu;
    r.system_total = sys;
    r.online_cpus = online;
    r.memory_usage = mem;
    return r;
}

TEST(ContainerPeakStats, CpuPeakNeedsTwoReports) {
    ContainerPeakStats s;
    s.observe(report(1'000'000'000, 10'000'000'000, 4, 1000));
    EXPECT_EQ(s.peak_cpu_percent, 0.0);
    EXPECT_EQ(s.peak_mem_bytes, 1000u);
    EXPECT_TRUE(s.has_prev);
    // 0.5 s of container time over 1 s of host time with 4 CPUs.
    s.observe(report(1'500'000'000, 11'000'000'000, 4, 500));
    EXPECT_DOUBLE_EQ(s.peak_cpu_percent, 200.0);
    EXPECT_EQ(s.peak_mem_bytes, 1000u);
    // Counters going backwards change no peak but become the previous sample.
    s.observe(report(100, 12'000'000'000, 4, 4000));
    EXPECT_DOUBLE_EQ(s.peak_cpu_percent, 200.0);
    EXPECT_EQ(s.prev_cpu_total, 100u);
    EXPECT_EQ(s.peak_mem_bytes, 4000u);
    // A lower share does not lower the peak.
    s.observe(report(100'000'100, 13'000'000'000, 4));
    EXPECT_DOUBLE_EQ(s.peak_cpu_percent, 200.0);
}

TEST(ContainerPeakStats, CpuCountFallbacks) {
    struct Case {
        std::optional<uint64_t> online, percpu;
        double want;
    };
    const Case cases[] = {{std::nullopt, 2, 100.0}, {std::nullopt, std::nullopt, 50.0}, {0, 8, 50.0}, {3, 8, 150.0}};
    for (const auto& c : cases) {
        ContainerPeakStats s;
        StatsReport a = report(0, 0, c.online), b = report(500, 1000, c.online);
        a.percpu_count = b.percpu_count = c.percpu;
        s.observe(a);
        s.observe(b);
        EXPECT_DOUBLE_EQ(s.peak_cpu_percent, c.want);
    }
}

TEST(ParseStatsReport, EngineBody) {
    auto r = parse_stats_report(R"({"memory_stats":{"usage":123},"cpu_stats":{"cpu_usage":{"total_usage":5,
        "percpu_usage":[1,2,3]},"system_cpu_usage":77,"online_cpus":2}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->memory_usage, 123u);
    EXPECT_EQ(r->cpu_total, 5u);
    EXPECT_EQ(r->system_total, 77u);
    EXPECT_EQ(r->online_cpus, 2u);
    EXPECT_EQ(r->percpu_count, 3u);

    auto bare = parse_stats_report(R"({"memory_stats":{},"cpu_stats":{"cpu_usage":{"total_usage":-1}}})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->memory_usage, std::nullopt);
    EXPECT_EQ(bare->cpu_total, 0u);
    EXPECT_EQ(bare->system_total, 0u);
    EXPECT_EQ(bare->online_cpus, std::nullopt);
    EXPECT_EQ(bare->percpu_count, std::nullopt);

    EXPECT_FALSE(parse_stats_report("[1]"));
    EXPECT_FALSE(parse_stats_report("{not json"));
}

}  // namespace
}  // namespace mw_compute::runner
