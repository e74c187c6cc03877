/*
 * Signs compute jobs and keeps them in a store that answers by id, by claim order and by
 * concurrency group. Beside the map of jobs, the store holds derived records: the pending jobs,
 * the number running and the number in flight for each group. Each slot remembers how its job was
 * last filed, so a change can be undone exactly. get_mut hands out a writable job and marks its
 * slot dirty, and sync files dirty slots again before the derived records are used. Pruning drops
 * finished jobs by age and number but spares those that live jobs still wait for.
 */
#include "mw_jobs/job.hpp"

#include <algorithm>
#include <unordered_set>

#include "mw_core/signing.hpp"

namespace mw_compute::job {

std::string_view JobStatus::name() const {
    // Picked by the index of the status variant, so the names must stand in the order of its
    // alternatives. A status added in the middle needs its name at the same place.
    static constexpr std::string_view kNames[] = {"pending", "blocked",   "matched",  "verifying", "running",
                                                  "completed", "failed", "disputed", "cancelled"};
    return kNames[value.index()];
}

// These are the statuses counted against a concurrency group, from the match with a worker up to
// the end of the run.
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
    // Last, because the signature covers fields set above. One changed after this line would no
    // longer match it.
    job.sign(identity);
    return job;
}

// The digest the signature is made over. Status and creation time are not in it, so a job can move
// through its life without being signed again. Field order and the text of to_json are part of the
// digest, so changing either makes earlier signatures stop matching. An absent max_payment_units
// is written as 0.
mw_core::crypto::Digest ComputeJob::signable_payload() const {
    mw_core::signing::Payload p("marrowfen:compute-job:");
    p.text(id).key(submitter).key(repo_owner).text(repo_name).text(commit_sha).text(config.to_json());
    return p.le(max_payment_sats).le(max_payment_units.value_or(0)).finish();
}

void ComputeJob::sign(const Identity& identity) { signature = mw_core::signing::sign_digest(identity, signable_payload()); }

ComputeJob ComputeJob::with_payment_units(ComputeJob job, const Identity& identity, uint64_t units) {
    job.max_payment_units = units;
    // The units are part of the signed payload, so the old signature no longer fits once they are
    // set.
    job.sign(identity);
    return job;
}

ComputeJobStore::ComputeJobStore(const ComputeJobStore& other)
    : jobs_(other.jobs_), finished_seen_(other.finished_seen_) {
    // The derived records cannot be copied over, since pending_ and dirty_ point into the other
    // store's slots. They are built anew from the copied jobs.
    rebuild();
}

// Moving the map keeps its nodes where they are, so the index moves along with it.
ComputeJobStore::ComputeJobStore(ComputeJobStore&& other) noexcept { take(other); }

ComputeJobStore& ComputeJobStore::operator=(const ComputeJobStore& other) {
    if (this != &other) {
        jobs_ = other.jobs_;
        finished_seen_ = other.finished_seen_;
        rebuild();
    }
    return *this;
}

ComputeJobStore& ComputeJobStore::operator=(ComputeJobStore&& other) noexcept {
    if (this != &other) take(other);
    return *this;
}

void ComputeJobStore::take(ComputeJobStore& other) noexcept {
    jobs_ = std::move(other.jobs_);
    finished_seen_ = std::move(other.finished_seen_);
    dirty_ = std::move(other.dirty_);
    pending_ = std::move(other.pending_);
    // A plain count is not reset by a move, so it is exchanged for 0 here. The containers are
    // cleared below for the same reason: a moved-from container may still hold something, and the
    // other store must end up empty and consistent.
    running_ = std::exchange(other.running_, 0);
    in_flight_groups_ = std::move(other.in_flight_groups_);
    other.jobs_.clear();
    other.finished_seen_.clear();
    other.dirty_.clear();
    other.pending_.clear();
    other.in_flight_groups_.clear();
}

// Gives the answer of comparing the slot with filing_of, but without copying any strings. The two
// must change together: a field filed there but not compared here would leave stale records.
bool ComputeJobStore::filed_as_is(const Slot& slot) {
    const ComputeJob& j = slot.job;
    const Filed& f = slot.filed;
    const bool pending = j.status.is(JobStatus::Kind::Pending);
    if (pending != f.pending.has_value()) return false;
    // The three fields make up the key in pending_, so a change in any of them means the entry has
    // to move.
    if (pending && (f.pending->created_at != j.created_at || f.pending->job_key != j.job_key || f.pending->id != j.id))
        return false;
    if (f.running != j.status.is(JobStatus::Kind::Running)) return false;
    return f.group == (j.status.in_flight() ? std::string_view(j.concurrency_group) : std::string_view());
}

ComputeJobStore::Filed ComputeJobStore::filing_of(const ComputeJob& job) {
    Filed f;
    if (job.status.is(JobStatus::Kind::Pending)) f.pending = ClaimKey{job.created_at, job.job_key, job.id};
    f.running = job.status.is(JobStatus::Kind::Running);
    if (job.status.in_flight()) f.group = job.concurrency_group;
    return f;
}

// Moves a job from its old filing to a new one and touches only what differs. An empty `to` takes
// the job out of the derived records altogether.
void ComputeJobStore::file(Slot& slot, Filed to) const {
    Filed& from = slot.filed;
    if (from == to) return;
    if (from.pending != to.pending) {
        // Erased by the key it was filed under, as the job itself may carry other values by now.
        if (from.pending) pending_.erase(*from.pending);
        if (to.pending) pending_.emplace(*to.pending, &slot.job);
    }
    // The flags count as 0 or 1: with 3 running, a job that stops running gives 3 - 1 + 0 = 2.
    running_ = running_ - from.running + to.running;
    if (from.group != to.group) {
        if (!from.group.empty()) {
            auto it = in_flight_groups_.find(from.group);
            // The last job to leave takes the group's entry with it, so the map does not grow with
            // each group name ever used.
            if (--it->second == 0) in_flight_groups_.erase(it);
        }
        if (!to.group.empty()) ++in_flight_groups_[to.group];
    }
    from = std::move(to);
}

void ComputeJobStore::sync() const {
    // sync is const and runs inside queries, so two readers may arrive here together. The lock
    // keeps them from emptying the list at the same time.
    std::lock_guard lock(sync_mu_);
    for (Slot* slot : dirty_) {
        slot->dirty = false;
        reindex(*slot);
    }
    dirty_.clear();
}

void ComputeJobStore::rebuild() {
    dirty_.clear();
    pending_.clear();
    running_ = 0;
    in_flight_groups_.clear();
    for (auto& [id, slot] : jobs_) {
        slot.dirty = false;
        // The records were just emptied, so the slot must not claim to be filed. An old value here
        // would make the job look filed and leave it out.
        slot.filed = {};
        reindex(slot);
    }
}

void ComputeJobStore::add(ComputeJob job) {
    sync();
    // A job added again under the same id starts afresh, and its age for pruning must not count
    // from an earlier finish.
    finished_seen_.erase(job.id);
    auto it = jobs_.find(job.id);
    if (it == jobs_.end()) {
        // Copied first, because the job that holds the id is moved away in the same call.
        std::string id = job.id;
        it = jobs_.emplace(std::move(id), Slot{std::move(job), {}, false}).first;
    } else {
        // The slot stays, and its filing still describes the replaced job. reindex uses that to
        // take the old entries out.
        it->second.job = std::move(job);
    }
    reindex(it->second);
}

const ComputeJob* ComputeJobStore::get(std::string_view id) const {
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : &it->second.job;
}

// The flag keeps a slot from being listed twice. Write through the pointer before the next sync: a
// later write goes unnoticed by the derived records until get_mut is called again.
ComputeJob* ComputeJobStore::get_mut(std::string_view id) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return nullptr;
    Slot& slot = it->second;
    if (!slot.dirty) {
        slot.dirty = true;
        dirty_.push_back(&slot);
    }
    return &slot.job;
}

std::optional<ComputeJob> ComputeJobStore::remove(std::string_view id) {
    // Needed before the erase, since dirty_ holds plain pointers to slots and would be left with
    // one to a destroyed slot.
    sync();
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    file(it->second, {});
    ComputeJob job = std::move(it->second.job);
    jobs_.erase(it);
    if (auto seen = finished_seen_.find(id); seen != finished_seen_.end()) finished_seen_.erase(seen);
    return job;
}

std::vector<const ComputeJob*> ComputeJobStore::list() const {
    std::vector<const ComputeJob*> out;
    out.reserve(jobs_.size());
    for (const auto& [id, slot] : jobs_) out.push_back(&slot.job);
    return out;
}

std::vector<const ComputeJob*> ComputeJobStore::pending() const {
    std::vector<const ComputeJob*> out;
    for_each_pending([&](const ComputeJob& j) {
        out.push_back(&j);
        return true;
    });
    return out;
}

size_t ComputeJobStore::running() const {
    sync();
    return running_;
}

size_t ComputeJobStore::in_flight_in_group(std::string_view group) const {
    // Jobs without a group are never counted in file, so there is nothing to look up.
    if (group.empty()) return 0;
    sync();
    auto it = in_flight_groups_.find(group);
    return it == in_flight_groups_.end() ? 0 : it->second;
}

std::vector<std::string> ComputeJobStore::prune_finished(UtcTime now, const JobRetention& retention) {
    // Jobs a live job still waits for keep their status visible to the needs check.
    std::unordered_set<std::string_view> needed;
    for (const auto& [id, slot] : jobs_) {
        const ComputeJob& job = slot.job;
        if (job.status.finished()) continue;
        // These are views into strings held by the jobs. They stay valid because nothing is
        // removed until the loop at the end, when the set is no longer read.
        for (const auto& n : job.needs) needed.insert(n);
        if (const auto* b = job.status.get<status::Blocked>())
            for (const auto& n : b->needs) needed.insert(n);
    }
    // The jobs of a reusable-workflow call that a live job waits for make up the call's result and
    // outputs, so they stay too.
    std::vector<std::string> call_prefixes;
    for (auto n : needed) {
        auto it = jobs_.find(n);
        // A needed job with call_key "ci" protects the jobs whose key starts with "ci/".
        if (it != jobs_.end() && it->second.job.call_key) call_prefixes.push_back(*it->second.job.call_key + "/");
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
        if (job == jobs_.end() || !job->second.job.status.finished()) it = finished_seen_.erase(it);
        else ++it;
    }
    for (const auto& [id, slot] : jobs_) {
        const ComputeJob& job = slot.job;
        if (!job.status.finished()) continue;
        // The age counts from the first prune that saw the job finished, not from the finish
        // itself. try_emplace keeps that first time on later calls. Protected jobs get a time too,
        // so they may be old enough to go as soon as nobody waits for them.
        auto [seen, inserted] = finished_seen_.try_emplace(id, now);
        (void)inserted;
        if (!protected_job(job)) finished.push_back({seen->second, id});
    }
    std::sort(finished.begin(), finished.end(), [](const Candidate& a, const Candidate& b) {
        // Equal times are settled by id, so the same jobs are dropped whatever order they came in.
        return a.since != b.since ? a.since < b.since : a.id < b.id;
    });
    const auto max_age = retention.max_age.count();
    // With 12 candidates and max_finished 10, the 2 oldest go. The comparison comes first because
    // an unsigned subtraction would wrap when there are fewer. Protected jobs are not among those
    // counted.
    size_t over = finished.size() > retention.max_finished ? finished.size() - retention.max_finished : 0;
    std::vector<std::string> dropped;
    for (size_t i = 0; i < finished.size(); ++i) {
        bool too_old = now.secs - finished[i].since.secs > max_age;
        if (!too_old && i >= over) break;  // sorted oldest first: nothing later is older
        // Copied into a string, since the view points into the store and remove destroys what it
        // refers to.
        dropped.emplace_back(finished[i].id);
    }
    for (const auto& id : dropped) remove(id);
    return dropped;
}

}  // namespace mw_compute::job
