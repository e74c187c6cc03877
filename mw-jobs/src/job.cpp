#include "mw_jobs/job.hpp"

#include <algorithm>
#include <unordered_set>

#include "mw_core/signing.hpp"

namespace mw_compute::job {

std::string_view JobStatus::name() const {
    static constexpr std::string_view kNames[] = {"pending", "blocked",   "matched",  "verifying", "running",
                                                  "completed", "failed", "disputed", "cancelled"};
    return kNames[value.index()];
}

bool JobStatus::in_flight() const { return is(Kind::Matched) || is(Kind::Verifying) || is(Kind::Running); }

bool JobStatus::finished() const {
    return is(Kind::Completed) || is(Kind::Failed) || is(Kind::Disputed) || is(Kind::Cancelled);
}

ComputeJob ComputeJob::create(const Identity& identity, const PeerId& repo_owner, std::string repo_name,
                              std::string commit_sha, JobConfig config, JobRequirements requirements,
                              uint64_t max_payment_sats, std::string preferred_chain) {
    ComputeJob job;
    job.id = mw_core::crypto::uuid_v4();
    job.created_at = UtcTime::now();
    job.submitter = identity.peer_id();
    job.repo_owner = repo_owner;
    job.repo_name = std::move(repo_name);
    job.commit_sha = std::move(commit_sha);
    job.config = std::move(config);
    job.requirements = requirements;
    job.max_payment_sats = max_payment_sats;
    job.preferred_chain = std::move(preferred_chain);
    job.sign(identity);
    return job;
}

mw_core::crypto::Digest ComputeJob::signable_payload() const {
    mw_core::signing::Payload p("marrowfen:compute-job:");
    p.text(id).key(submitter).key(repo_owner).text(repo_name).text(commit_sha).text(config.to_json());
    return p.le(max_payment_sats).le(max_payment_units.value_or(0)).finish();
}

void ComputeJob::sign(const Identity& identity) { signature = mw_core::signing::sign_digest(identity, signable_payload()); }

ComputeJob ComputeJob::with_payment_units(ComputeJob job, const Identity& identity, uint64_t units) {
    job.max_payment_units = units;
    job.sign(identity);
    return job;
}

void ComputeJobStore::add(ComputeJob job) {
    std::string id = job.id;
    finished_seen_.erase(id);
    jobs_.insert_or_assign(std::move(id), std::move(job));
}

const ComputeJob* ComputeJobStore::get(std::string_view id) const {
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : &it->second;
}

ComputeJob* ComputeJobStore::get_mut(std::string_view id) {
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : &it->second;
}

std::optional<ComputeJob> ComputeJobStore::remove(std::string_view id) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    ComputeJob job = std::move(it->second);
    jobs_.erase(it);
    if (auto seen = finished_seen_.find(id); seen != finished_seen_.end()) finished_seen_.erase(seen);
    return job;
}

std::vector<const ComputeJob*> ComputeJobStore::list() const {
    std::vector<const ComputeJob*> out;
    out.reserve(jobs_.size());
    for (const auto& [id, job] : jobs_) out.push_back(&job);
    return out;
}

std::vector<const ComputeJob*> ComputeJobStore::pending() const {
    std::vector<const ComputeJob*> out;
    for (const auto& [id, job] : jobs_)
        if (job.status.is(JobStatus::Kind::Pending)) out.push_back(&job);
    return out;
}

std::vector<std::string> ComputeJobStore::prune_finished(UtcTime now, const JobRetention& retention) {
    // Jobs a live job still waits for keep their status visible to the needs check.
    std::unordered_set<std::string_view> needed;
    for (const auto& [id, job] : jobs_) {
        if (job.status.finished()) continue;
        for (const auto& n : job.needs) needed.insert(n);
        if (const auto* b = job.status.get<status::Blocked>())
            for (const auto& n : b->needs) needed.insert(n);
    }
    // The jobs of a reusable-workflow call that a live job waits for make up the call's result and
    // outputs, so they stay too.
    std::vector<std::string> call_prefixes;
    for (auto n : needed) {
        auto it = jobs_.find(n);
        if (it != jobs_.end() && it->second.call_key) call_prefixes.push_back(*it->second.call_key + "/");
    }
    auto protected_job = [&](const ComputeJob& job) {
        if (needed.contains(job.id)) return true;
        for (const auto& p : call_prefixes)
            if (job.job_key.starts_with(p)) return true;
        return false;
    };
    struct Candidate {
        UtcTime since;
        std::string_view id;
    };
    std::vector<Candidate> finished;
    for (auto it = finished_seen_.begin(); it != finished_seen_.end();) {
        auto job = jobs_.find(it->first);
        // A rerun or a requeue may bring a finished job back to life.
        if (job == jobs_.end() || !job->second.status.finished()) it = finished_seen_.erase(it);
        else ++it;
    }
    for (const auto& [id, job] : jobs_) {
        if (!job.status.finished()) continue;
        auto [seen, inserted] = finished_seen_.try_emplace(id, now);
        (void)inserted;
        if (!protected_job(job)) finished.push_back({seen->second, id});
    }
    std::sort(finished.begin(), finished.end(), [](const Candidate& a, const Candidate& b) {
        return a.since != b.since ? a.since < b.since : a.id < b.id;
    });
    const auto max_age = retention.max_age.count();
    size_t over = finished.size() > retention.max_finished ? finished.size() - retention.max_finished : 0;
    std::vector<std::string> dropped;
    for (size_t i = 0; i < finished.size(); ++i) {
        bool too_old = now.secs - finished[i].since.secs > max_age;
        if (!too_old && i >= over) break;  // sorted oldest first: nothing later is older
        dropped.emplace_back(finished[i].id);
    }
    for (const auto& id : dropped) remove(id);
    return dropped;
}

}  // namespace mw_compute::job
