// Claiming: which job this node may run next, and the small rules around it.
#include <algorithm>
#include <cstdint>
#include <string>

#include "mw_jobs/dispatch.hpp"

namespace mw_compute::dispatch {

using Kind = job::JobStatus::Kind;

namespace {

// The caller's test runs last: it may look at the disk, and every other test is cheap. A pending
// candidate is never in flight itself, so "another job of its group is in flight" is "its group
// has a job in flight".
bool keep(const ComputeJobStore& store, const ComputeJob& job, const WorkerCapacity& worker, const Runnable& runnable) {
    return job.status.is(Kind::Pending) && caps_match(worker, job.requirements) && !job.env_approval_pending &&
           store.in_flight_in_group(job.concurrency_group) == 0 && !matrix_saturated(store, job) &&
           (!needs_docker(job) || worker.docker) && (!runnable || runnable(job));
}

}  // namespace

int64_t whole_seconds(UtcTime from, UtcTime to) {
    int64_t secs = to.secs - from.secs;
    int64_t nanos = static_cast<int64_t>(to.nanos) - static_cast<int64_t>(from.nanos);
    if (secs > 0 && nanos < 0) --secs;
    if (secs < 0 && nanos > 0) ++secs;
    return secs;
}

uint64_t observed_run_ms(const ComputeJob& job, UtcTime offered, UtcTime now) {
    const uint64_t limit_secs = job.config.timeout_secs == 0 ? kDefaultJobTimeoutSecs : job.config.timeout_secs;
    const uint64_t limit_ms = limit_secs > UINT64_MAX / 1000 ? UINT64_MAX : limit_secs * 1000;
    if (now <= offered) return 0;
    const auto secs = static_cast<uint64_t>(now.secs - offered.secs);
    const int64_t nanos = static_cast<int64_t>(now.nanos) - static_cast<int64_t>(offered.nanos);
    // secs >= 1 whenever nanos < 0, since now > offered.
    const uint64_t whole = nanos < 0 ? secs - 1 : secs;
    const uint64_t frac = static_cast<uint64_t>(nanos < 0 ? nanos + 1'000'000'000 : nanos);
    if (whole >= limit_ms / 1000) return limit_ms;
    return std::min(limit_ms, whole * 1000 + (frac + 999'999) / 1'000'000);
}

bool caps_match(const WorkerCapacity& worker, const JobRequirements& job) { return cap_shortfalls(worker, job).empty(); }

std::vector<CapShortfall> cap_shortfalls(const WorkerCapacity& worker, const JobRequirements& job) {
    using Cap = CapShortfall::Cap;
    std::vector<CapShortfall> out;
    if (worker.cpu_cores < job.cpu_cores) out.push_back({Cap::Cpu, job.cpu_cores, worker.cpu_cores});
    if (worker.ram_mb < job.ram_mb) out.push_back({Cap::Ram, job.ram_mb, worker.ram_mb});
    if (worker.disk_mb < job.disk_mb) out.push_back({Cap::Disk, job.disk_mb, worker.disk_mb});
    if (job.gpu && !worker.gpu) out.push_back({Cap::Gpu, 1, 0});
    if (job.network && !worker.network) out.push_back({Cap::Network, 1, 0});
    return out;
}

std::string describe_shortfalls(std::span<const CapShortfall> misses, std::string_view worker) {
    using Cap = CapShortfall::Cap;
    std::string needs, offers;
    for (const auto& m : misses) {
        std::string need, offer;
        switch (m.cap) {
            case Cap::Cpu:
                need = std::to_string(m.needed) + " CPU cores";
                offer = "at most " + std::to_string(m.offered) + " CPU cores";
                break;
            case Cap::Ram:
                need = std::to_string(m.needed) + " MB RAM";
                offer = "at most " + std::to_string(m.offered) + " MB RAM";
                break;
            case Cap::Disk:
                need = std::to_string(m.needed) + " MB disk";
                offer = "at most " + std::to_string(m.offered) + " MB disk";
                break;
            case Cap::Gpu:
                need = "a GPU";
                offer = "no GPU";
                break;
            case Cap::Network:
                need = "network access";
                offer = "no network access";
                break;
        }
        needs += (needs.empty() ? "" : " and ") + need;
        offers += (offers.empty() ? "" : " and ") + offer;
    }
    return "needs " + needs + "; worker " + std::string(worker) + " offers " + offers;
}

bool needs_docker(const ComputeJob& job) { return !job.config.services.empty() || job.config.container.has_value(); }

std::vector<const ComputeJob*> selectable(const ComputeJobStore& store, const WorkerCapacity& worker,
                                          const Runnable& runnable) {
    std::vector<const ComputeJob*> out;
    store.for_each_pending([&](const ComputeJob& j) {
        if (keep(store, j, worker, runnable)) out.push_back(&j);
        return true;
    });
    return out;
}

std::optional<ComputeJob> claim_next_job(ComputeJobStore& store, const WorkerCapacity& worker, const PeerId& worker_id,
                                         const Runnable& runnable, UtcTime now) {
    // The store visits pending jobs in claim order, so the first one kept is the one a stable
    // sort of the selection would put first.
    const ComputeJob* first = nullptr;
    store.for_each_pending([&](const ComputeJob& j) {
        if (keep(store, j, worker, runnable)) first = &j;
        return first == nullptr;
    });
    if (!first) return std::nullopt;
    ComputeJob* job = store.get_mut(first->id);
    job->status = job::status::Running{now, worker_id};
    return *job;
}

size_t running_count(const ComputeJobStore& store) { return store.running(); }

bool group_occupied(const ComputeJobStore& store, std::string_view group, std::string_view job_id) {
    if (group.empty()) return false;
    bool found = false;
    store.for_each([&](const ComputeJob& j) {
        found = found || (j.id != job_id && j.concurrency_group == group && j.status.in_flight());
    });
    return found;
}

bool matrix_saturated(const ComputeJobStore& store, const ComputeJob& job) {
    if (job.max_parallel == 0 || job.matrix_siblings.empty()) return false;
    uint32_t in_flight = 0;
    for (const auto& id : job.matrix_siblings) {
        const ComputeJob* s = store.get(id);
        if (s && s->status.in_flight() && ++in_flight >= job.max_parallel) return true;
    }
    return false;
}

bool approve_job(ComputeJobStore& store, std::string_view id) {
    ComputeJob* job = store.get_mut(id);
    if (!job || !job->env_approval_pending) return false;
    job->env_approval_pending = false;
    return true;
}

std::vector<std::string> requeue_stale_matches(ComputeJobStore& store, uint64_t max_age_secs, UtcTime now) {
    return requeue_stale_matches(store, [max_age_secs](const ComputeJob&) { return max_age_secs; }, now);
}

std::vector<std::string> requeue_stale_matches(ComputeJobStore& store,
                                               const std::function<uint64_t(const ComputeJob&)>& max_age_secs,
                                               UtcTime now) {
    std::vector<std::string> out;
    store.for_each_mut([&](ComputeJob& j) {
        const auto* m = j.status.get<job::status::Matched>();
        if (!m) return;
        int64_t age = whole_seconds(m->at, now);
        if (age < 0 || static_cast<uint64_t>(age) <= max_age_secs(j)) return;
        j.status = job::status::Pending{};
        out.push_back(j.id);
    });
    return out;
}

uint64_t ghost_limit_secs(const ComputeJob& job, uint64_t floor_secs) {
    const uint64_t limit = job.config.timeout_secs == 0 ? kDefaultJobTimeoutSecs : job.config.timeout_secs;
    const uint64_t held = limit > UINT64_MAX - kGhostMarginSecs ? UINT64_MAX : limit + kGhostMarginSecs;
    return std::max(floor_secs, held);
}

bool offerable(const ComputeJob& job) {
    if (job.env_approval_pending) return false;
    if (job.status.is(Kind::Pending)) return true;
    const auto* v = job.status.get<job::status::Verifying>();
    return v && !v->second_worker;
}

bool record_match(ComputeJob& job, const PeerId& worker, UtcTime now) {
    if (auto* v = job.status.get<job::status::Verifying>()) {
        v->second_worker = worker;
        v->at = now;
        return true;
    }
    if (!job.status.is(Kind::Pending)) return false;
    job.status = job::status::Matched{.at = now, .worker = worker};
    return true;
}

}  // namespace mw_compute::dispatch
