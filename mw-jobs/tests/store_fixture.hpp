#pragma once
// Small job stores for the scheduling tables: jobs by id with a status, created at a fixed time
// unless a case says otherwise, and a few peers.
#include <initializer_list>
#include <string>
#include <vector>

#include "mw_jobs/dispatch.hpp"

namespace jobs_test {

using mw_compute::dispatch::ComputeJob;
using mw_compute::dispatch::ComputeJobStore;
using mw_compute::job::JobStatus;
using mw_core::PeerId;
using mw_core::time::UtcTime;
namespace st = mw_compute::job::status;

inline constexpr UtcTime kT0{1'700'000'000, 0};

inline PeerId peer(uint8_t n) {
    PeerId::Bytes b{};
    b.fill(n);
    return PeerId(b);
}

inline ComputeJob job(std::string id, JobStatus status = st::Pending{}) {
    ComputeJob j;
    j.id = std::move(id);
    j.job_key = j.id;
    j.status = std::move(status);
    j.created_at = kT0;
    return j;
}

template <class F>
ComputeJob job(std::string id, JobStatus status, F&& edit) {
    ComputeJob j = job(std::move(id), std::move(status));
    edit(j);
    return j;
}

inline ComputeJobStore store_of(std::initializer_list<ComputeJob> jobs) {
    ComputeJobStore s;
    for (const auto& j : jobs) s.add(j);
    return s;
}

inline std::string status_name(const ComputeJobStore& s, const std::string& id) {
    const ComputeJob* j = s.get(id);
    return j ? std::string(j->status.name()) : "missing";
}

}  // namespace jobs_test
