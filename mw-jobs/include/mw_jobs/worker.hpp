#pragma once
// The registries of other peers: the workers this node may send jobs to (their latest verified
// offer, reputation and proof-of-work strength, kept in "workers.json") and the submitters whose
// jobs it runs as a worker (kept in "submitters.json"). Both live in the application state and
// are changed under its lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "mw_pay/offer.hpp"
#include "mw_workflow/requirements.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/json_record.hpp"
#include "mw_core/time.hpp"

namespace mw_compute::worker {

// Proof-of-work bits below which no worker is kept; also what a stored entry without the key reads as.
inline constexpr uint8_t kMinWorkerPowBits = 16;
inline constexpr double kStartingScore = 0.5;
inline constexpr double kMinMatchScore = 0.15;
inline constexpr double kMinSubmitterScore = 0.2;

struct ReputationScore {
    uint64_t total_jobs = 0;
    uint64_t successful_jobs = 0;
    uint64_t failed_jobs = 0;
    uint64_t disputed_jobs = 0;
    uint64_t ghosted_jobs = 0;
    double avg_execution_time_ratio = 1.0;
    double score = kStartingScore;

    // 0.8·s/t − 0.5·d/t − 0.4·g/t + 0.2 in [0, 1]; 0.5 before the first job.
    void recompute();

    bool operator==(const ReputationScore&) const = default;
    MW_CORE_JSON_RECORD(ReputationScore);
};

struct WorkerInfo {
    offer::ComputeOffer offer;
    ReputationScore reputation;
    mw_core::time::UtcTime last_seen;
    uint8_t pow_bits = kMinWorkerPowBits;

    bool operator==(const WorkerInfo&) const = default;
    MW_CORE_JSON_RECORD(WorkerInfo);
};

class WorkerRegistry {
public:
    using Map = std::map<mw_core::PeerId, WorkerInfo>;

    WorkerRegistry() = default;

    // A missing, unreadable or malformed file gives an empty registry.
    static WorkerRegistry load(const std::filesystem::path& path);
    // Rewrites the file whole and atomically (compact JSON), creating missing folders.
    std::expected<void, std::error_code> save(const std::filesystem::path& path) const;

    // Records a verified offer: a new worker starts with a fresh reputation; a known one keeps it.
    void register_with_proof(offer::ComputeOffer offer, uint8_t pow_bits);
    void register_with_proof(offer::ComputeOffer offer, uint8_t pow_bits, mw_core::time::UtcTime now);

    // One job outcome each; a worker that is not registered is ignored.
    void record_success(const mw_core::PeerId& worker);
    void record_failure(const mw_core::PeerId& worker);
    void record_dispute(const mw_core::PeerId& worker);
    void record_ghost(const mw_core::PeerId& worker);

    // Drops workers whose proof of work is below max(min_bits, 16).
    void retain_pow(uint8_t min_bits);
    // Drops workers whose offer expired before now and that have no job history.
    void prune_expired();
    void prune_expired(mw_core::time::UtcTime now);

    // Workers that may take a job with these needs, best score first (ties in map order).
    std::vector<const WorkerInfo*> find_matching(const job::JobRequirements& requirements) const;
    std::vector<const WorkerInfo*> find_matching(const job::JobRequirements& requirements,
                                                 mw_core::time::UtcTime now) const;
    // Workers whose offer stands (available and not expired), in map order.
    std::vector<const WorkerInfo*> available() const;
    std::vector<const WorkerInfo*> available(mw_core::time::UtcTime now) const;

    const Map& entries() const { return workers_; }
    const WorkerInfo* get(const mw_core::PeerId& worker) const;
    bool operator==(const WorkerRegistry&) const = default;

private:
    template <class F>
    void record(const mw_core::PeerId& worker, F count);
    Map workers_;
};

struct SubmitterScore {
    uint64_t submitted = 0;
    uint64_t runnable = 0;
    uint64_t junk = 0;
    double score = kStartingScore;

    bool operator==(const SubmitterScore&) const = default;
    MW_CORE_JSON_RECORD(SubmitterScore);
};

class SubmitterRegistry {
public:
    using Map = std::map<mw_core::PeerId, SubmitterScore>;

    SubmitterRegistry() = default;

    static SubmitterRegistry load(const std::filesystem::path& path);
    std::expected<void, std::error_code> save(const std::filesystem::path& path) const;

    // Unknown submitters are allowed; known ones need a score of at least 0.2.
    bool is_allowed(const mw_core::PeerId& submitter) const;
    // Each creates the entry when missing. `record_submitted` leaves the score alone; the other
    // two recompute it (0.9·r/n − 0.6·j/n + 0.15 in [0, 1]) and return it.
    void record_submitted(const mw_core::PeerId& submitter);
    double record_runnable(const mw_core::PeerId& submitter);
    double record_junk(const mw_core::PeerId& submitter);

    const Map& entries() const { return submitters_; }
    bool operator==(const SubmitterRegistry&) const = default;

private:
    Map submitters_;
};

}  // namespace mw_compute::worker
