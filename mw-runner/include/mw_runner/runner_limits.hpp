#pragma once
// What both job runners check before a run: the worker's ceilings and the limits of one run, the
// image allow-list, container names, job ids that become folder names, and environment names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/requirements.hpp"

namespace mw_compute::runner {

// The worker's ceilings for one job, copied from the compute settings before a run.
struct RunnerLimits {
    uint32_t max_cpu_cores = 4;
    uint64_t max_ram_mb = 8192;
    uint64_t max_disk_mb = 10240;  // 0: no disk quota
    uint64_t max_job_timeout_secs = 3600;

    bool operator==(const RunnerLimits&) const = default;
};

struct EffectiveLimits {
    uint32_t cpu_cores = 1;
    uint64_t memory_mb = 64;
    uint64_t timeout_secs = 1;

    bool operator==(const EffectiveLimits&) const = default;
};

// The smaller of the job's wish and the worker's ceiling, with floors of 1 core, 64 MB and 1 s.
// The disk quota of a run is always the worker's `max_disk_mb`.
EffectiveLimits effective_limits(const job::JobRequirements& req, uint64_t config_timeout_secs,
                                 const RunnerLimits& limits);

// True for an empty allow-list; otherwise only an entry equal byte for byte.
bool image_allowed(std::string_view image, const std::vector<std::string>& allowed);

// "marrowfen-job-" and the first 8 characters of `text`, each outside [A-Za-z0-9._-] made "-".
std::string sanitize_container_name(std::string_view text);

// A job id names its folder: refused when empty, holding "/" or "..", white space, a control
// character, or bytes that are not UTF-8.
bool valid_job_id(std::string_view id);

// Environment names of jobs and secret names: [A-Za-z_][A-Za-z0-9_]*.
bool valid_env_key(std::string_view name);

}  // namespace mw_compute::runner
