#include "mw_runner/runner_limits.hpp"

#include <gtest/gtest.h>

namespace mw_compute::runner {
namespace {

TEST(EffectiveLimits, FloorsAndCeilings) {
    struct Case {
        job::JobRequirements req;
        uint64_t timeout;
        RunnerLimits limits;
        EffectiveLimits want;
    };
    const RunnerLimits worker{4, 8192, 10240, 3600};
    const Case cases[] = {
        {{.ram_mb = 0, .disk_mb = 0, .cpu_cores = 0}, 0, worker, {1, 64, 1}},
        {{.ram_mb = 100000, .disk_mb = 1, .cpu_cores = 64}, 99999, worker, {4, 8192, 3600}},
        {{.ram_mb = 512, .disk_mb = 99999999, .cpu_cores = 2}, 30, worker, {2, 512, 30}},
        // Ceilings of zero still leave the floors.
        {{.ram_mb = 512, .disk_mb = 1, .cpu_cores = 2}, 30, {0, 0, 0, 0}, {1, 64, 1}},
        {{.ram_mb = 63, .disk_mb = 1, .cpu_cores = 1}, UINT64_MAX, {UINT32_MAX, UINT64_MAX, 0, UINT64_MAX},
         {1, 64, UINT64_MAX}},
    };
    for (const auto& c : cases) EXPECT_EQ(effective_limits(c.req, c.timeout, c.limits), c.want);
}

TEST(ImageAllowed, ExactEntriesOnly) {
    EXPECT_TRUE(image_allowed("anything:at/all", {}));
    const std::vector<std::string> list = {"alpine:3.19"};
    EXPECT_TRUE(image_allowed("alpine:3.19", list));
    EXPECT_FALSE(image_allowed("alpine", list));
    EXPECT_FALSE(image_allowed("alpine:3.19@sha256:" + std::string(64, 'a'), list));
    EXPECT_FALSE(image_allowed("docker.io/library/alpine:3.19", list));
    EXPECT_FALSE(image_allowed("alpine:3.1", list));
}

TEST(SanitizeContainerName, FirstEightCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", "marrowfen-job-0f8fad5b"},
        {"", "marrowfen-job-"},
        {"abc", "marrowfen-job-abc"},
        {"my db\xC3\xA9xyzzzz", "marrowfen-job-my-db-xy"},  // space and é: one "-" each
        {"a/b:c.d_e-f", "marrowfen-job-a-b-c.d_"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "marrowfen-job---"},  // two 4-byte characters
        {"\xFF\xFE" "ab", "marrowfen-job---ab"},                      // bytes that are not UTF-8
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_container_name(in), want) << in;
}

TEST(ValidJobId, FolderNameRule) {
    const std::pair<std::string, bool> cases[] = {
        {"job-1", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"caf\xC3\xA9", true},
        {"", false},
        {"a/b", false},
        {"a..b", false},
        {"..", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"a\x7F", false},
        {"a\xC2\x85", false},      // U+0085, a C1 control and white space
        {"a\xE3\x80\x80" "b", false},  // U+3000 ideographic space
        {"a\xE2\x80\xA8", false},  // U+2028 line separator
        {"\xFF", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(valid_job_id(id), ok) << id;
}

TEST(ValidEnvKey, AsciiNamesOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"PATH", true}, {"_x1", true}, {"a", true}, {"_", true},  {"A_B9", true},
        {"", false},    {"1A", false}, {"A-B", false}, {"A B", false}, {"\xC3\xA9t\xC3\xA9", false}, {"A=B", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(valid_env_key(name), ok) << name;
}

}  // namespace
}  // namespace mw_compute::runner
