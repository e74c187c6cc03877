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

}  // namespace mw_compute::job
