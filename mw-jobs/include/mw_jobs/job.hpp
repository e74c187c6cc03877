#pragma once
// The compute job: who asked for the work, on which repository and commit, what it runs and
// needs, what the submitter pays, where it stands, and for workflow jobs their place in the run.
// The job store holds every job the node knows, in memory only; it is reached under the
// application state's lock (its own small mutex only lets readers under the shared lock bring
// its scheduling index up to date).
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "mw_workflow/job_config.hpp"
#include "mw_workflow/requirements.hpp"
#include "mw_workflow/workflow_permissions.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/time.hpp"

namespace mw_compute::job {

using mw_core::Identity;
using mw_core::PeerId;
using mw_core::time::UtcTime;

namespace status {
struct Pending {
    bool operator==(const Pending&) const = default;
};
struct Blocked {
    std::vector<std::string> needs;  // ids of the jobs waited for, in the order written
    bool operator==(const Blocked&) const = default;
};
struct Matched {
    UtcTime at;
    PeerId worker;
    bool operator==(const Matched&) const = default;
};
struct Verifying {
    std::string first_result_id;
    PeerId first_worker;
    UtcTime at;  // of the first result; renewed when a second worker accepts
    std::optional<PeerId> second_worker;
    // The first run's time as the submitter books it: the worker's claim, within what it saw.
    uint64_t first_booked_ms = 0;
    bool operator==(const Verifying&) const = default;
};
struct Running {
    UtcTime at;
    PeerId worker;
    bool operator==(const Running&) const = default;
};
struct Completed {
    std::string result_id;
    bool operator==(const Completed&) const = default;
};
struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
};
struct Disputed {
    bool operator==(const Disputed&) const = default;
};
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
}  // namespace status

// Where a job stands. The order of the alternatives is fixed; `name` gives the text the API and
// the run views show.
struct JobStatus {
    enum class Kind { Pending, Blocked, Matched, Verifying, Running, Completed, Failed, Disputed, Cancelled };
    using Value = std::variant<status::Pending, status::Blocked, status::Matched, status::Verifying, status::Running,
                               status::Completed, status::Failed, status::Disputed, status::Cancelled>;
    Value value;

    JobStatus() = default;
    template <class T>
        requires std::is_constructible_v<Value, T&&>
    JobStatus(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: a status converts from its payload

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool is(Kind k) const { return kind() == k; }
    // "pending", "blocked", "matched", "verifying", "running", "completed", "failed", "disputed",
    // "cancelled".
    std::string_view name() const;
    // Matched, verifying or running: a worker holds the job.
    bool in_flight() const;
    // Completed, failed, disputed or cancelled: nothing will change it but a user's rerun.
    bool finished() const;

    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&value);
    }
    bool operator==(const JobStatus&) const = default;
};

struct ComputeJob {
    std::string id;
    PeerId submitter;
    PeerId repo_owner;
    std::string repo_name;
    std::string commit_sha;
    UtcTime created_at;
    JobConfig config;
    JobRequirements requirements;
    uint64_t max_payment_sats = 0;
    std::optional<uint64_t> max_payment_units;
    std::string preferred_chain;
    JobStatus status;
    std::vector<uint8_t> signature;
    bool verify = false;  // run by two workers whose results are compared
    // Workflow members: a job that did not come from a workflow keeps these values.
    std::string job_key;
    RunCondition condition;
    std::vector<std::string> needs;
    std::map<std::string, std::string> matrix;
    std::vector<std::string> matrix_siblings;
    uint32_t max_parallel = 0;  // 0: no limit
    bool fail_fast = false;
    bool continue_on_error = false;
    std::string concurrency_group;  // empty: none
    bool cancel_in_progress = false;
    std::string environment;
    std::string environment_url;
    bool env_approval_pending = false;
    std::map<std::string, std::string> inputs;
    std::optional<std::string> call_key;
    std::map<std::string, std::string> call_outputs;
    workflow::Permissions permissions;

    // A pending job with a fresh UUID v4 id, created now, signed by `identity` (its submitter).
    static ComputeJob create(const Identity& identity, const PeerId& repo_owner, std::string repo_name,
                             std::string commit_sha, JobConfig config, JobRequirements requirements,
                             uint64_t max_payment_sats, std::string preferred_chain);

    // SHA-256 of "marrowfen:compute-job:", id, submitter, repo owner, repo name, commit, the
    // configuration's JSON form, max_payment_sats and max_payment_units (0 when absent).
    mw_core::crypto::Digest signable_payload() const;
    // Signs the current payload again, after a change to a covered member.
    void sign(const Identity& identity);
    // The job with a cap in compute units, signed again by `identity`.
    static ComputeJob with_payment_units(ComputeJob job, const Identity& identity, uint64_t units);

    bool operator==(const ComputeJob&) const = default;
};

// How long finished jobs stay in the store: a node that runs for months must not keep every job
// it ever saw. Finished jobs that a live job still waits for are kept whatever their age.
struct JobRetention {
    std::chrono::seconds max_age{24 * 3600};
    size_t max_finished = 5000;
};

class ComputeJobStore {
public:
    ComputeJobStore() = default;
    ComputeJobStore(const ComputeJobStore& other);
    ComputeJobStore(ComputeJobStore&& other) noexcept;
    ComputeJobStore& operator=(const ComputeJobStore& other);
    ComputeJobStore& operator=(ComputeJobStore&& other) noexcept;
    ~ComputeJobStore() = default;

    // Stores the job under its id, replacing any job of that id.
    void add(ComputeJob job);
    const ComputeJob* get(std::string_view id) const;
    // The job to change in place. The scheduling index below takes the change in at its next
    // query, so the pointer must not be written to after one (nor after any other call that
    // changes the store).
    ComputeJob* get_mut(std::string_view id);
    std::optional<ComputeJob> remove(std::string_view id);
    // Every job, in no particular order; the pointers live as long as the store is unchanged.
    std::vector<const ComputeJob*> list() const;
    // The jobs whose status is exactly pending, in claim order.
    std::vector<const ComputeJob*> pending() const;
    size_t size() const { return jobs_.size(); }
    bool empty() const { return jobs_.empty(); }

    // Drops finished jobs that finished longer than `retention.max_age` ago, then the oldest
    // finished ones beyond `retention.max_finished`, except those named in the needs of a job
    // that has not finished. A job counts as finished from the first pass that sees it so.
    // Returns the ids dropped, so their results can go too.
    std::vector<std::string> prune_finished(UtcTime now, const JobRetention& retention = {});

    template <class F>
    void for_each(F&& f) const {
        for (const auto& [id, slot] : jobs_) f(slot.job);
    }
    template <class F>
    void for_each_mut(F&& f) {
        sync();
        for (auto& [id, slot] : jobs_) {
            f(slot.job);
            reindex(slot);
        }
    }

    // The scheduling index, so that a claim costs the jobs it looks at, not the store's size.
    // The queries may run side by side under a shared lock: the first one takes in the changes
    // made through get_mut, and the store does not change again until a writer holds the lock.
    //
    // Visits the pending jobs in claim order (created_at, then job_key, then id, each ascending)
    // while `f` returns true. `f` must not change the store.
    template <class F>
    void for_each_pending(F&& f) const {
        sync();
        for (const auto& [key, job] : pending_)
            if (!f(*job)) return;
    }
    // Jobs whose status is running.
    size_t running() const;
    // Jobs of the non-empty group that are in flight.
    size_t in_flight_in_group(std::string_view group) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct ClaimKey {
        UtcTime created_at;
        std::string job_key;
        std::string id;
        auto operator<=>(const ClaimKey&) const = default;
    };
    // What the index holds for one job: where it was filed at its last reindex.
    struct Filed {
        std::optional<ClaimKey> pending;
        bool running = false;
        std::string group;  // non-empty: counted in flight for this group
        bool operator==(const Filed&) const = default;
    };
    struct Slot {
        ComputeJob job;
        Filed filed;
        bool dirty = false;  // handed out by get_mut since the last sync
    };

    static Filed filing_of(const ComputeJob& job);
    void file(Slot& slot, Filed to) const;
    static bool filed_as_is(const Slot& slot);
    void reindex(Slot& slot) const {
        if (!filed_as_is(slot)) file(slot, filing_of(slot.job));
    }
    void take(ComputeJobStore& other) noexcept;
    // Takes in the changes made through get_mut.
    void sync() const;
    void rebuild();

    std::unordered_map<std::string, Slot, Hash, std::equal_to<>> jobs_;
    // When a pruning pass first saw each job finished.
    std::unordered_map<std::string, UtcTime, Hash, std::equal_to<>> finished_seen_;
    // Derived from jobs_; mutable so that the first query under a shared lock can catch it up.
    mutable std::mutex sync_mu_;
    mutable std::vector<Slot*> dirty_;
    mutable std::map<ClaimKey, const ComputeJob*> pending_;
    mutable size_t running_ = 0;
    mutable std::unordered_map<std::string, size_t, Hash, std::equal_to<>> in_flight_groups_;
};

}  // namespace mw_compute::job
