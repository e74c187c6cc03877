#pragma once
// What a job needs of the node that runs it; a worker's offer and capacity are compared with it
// member by member.
#include <cstdint>

namespace mw_compute::job {

struct JobRequirements {
    uint64_t ram_mb = 512;    // MiB
    uint64_t disk_mb = 1024;  // MiB
    uint32_t cpu_cores = 1;
    bool gpu = false;
    bool network = false;

    bool operator==(const JobRequirements&) const = default;
};

// The two defaults differ on purpose: a job submitted through the API asks for the least (the
// members' defaults above), a workflow job that names none of ram-mb, disk-mb and cpu asks for a
// build machine's share.
inline constexpr JobRequirements kSubmittedJobRequirements{};
inline constexpr JobRequirements kWorkflowJobDefaults{.ram_mb = 4096, .disk_mb = 10240, .cpu_cores = 2};

}  // namespace mw_compute::job
