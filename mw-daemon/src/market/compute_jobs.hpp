#pragma once
// Compute jobs this node knows, the results of their runs, and the checkouts of jobs that other
// nodes sent it. Jobs and results live in memory only and start empty at every start. A checkout
// is a folder on disk, recorded here from the remote submission until the submitter takes the
// result, the job is dropped unpaid, or the submitter withdraws it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_jobs/job.hpp"
#include "mw_jobs/result.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/time.hpp"

namespace marrowfen::api {

// A text of the job as anyone may see it (its name, its image): every value of the job's
// secrets shows as "***".
std::string shown_job_text(const mw_compute::job::ComputeJob& job, std::string text);

// The checkout of a job another node submitted, and the node its result goes back to.
struct ForeignRepo {
    std::filesystem::path path;
    mw_core::PeerId submitter;
    // The chain the submitter pays the job on, in its text form; empty for mutual credit.
    std::string paid_on;
    bool operator==(const ForeignRepo&) const = default;
};


// The remote submissions this worker took, by submitter and job id, kept on disk. Jobs live in
// memory only and a signed submission carries no time of its own, so without this list a copy
// of one sent again after a restart (or after its job was pruned) would be run and booked again.
// The oldest entries are forgotten past a bound.
class TakenSubmissions {
public:
    static constexpr size_t kMaxEntries = 20'000;

    explicit TakenSubmissions(std::filesystem::path file = {}, size_t max_entries = kMaxEntries);
    // A missing file gives an empty list; an unreadable or damaged one is set aside first.
    static TakenSubmissions load(std::filesystem::path file, size_t max_entries = kMaxEntries);

    bool contains(const mw_core::PeerId& submitter, std::string_view job_id) const;
    // Each gives whether the list changed (and so wants saving).
    bool add(const mw_core::PeerId& submitter, std::string job_id, mw_core::time::UtcTime at);
    bool forget(const mw_core::PeerId& submitter, std::string_view job_id);
    size_t size() const { return order_.size(); }

    // What to write, taken under the state lock and written with no lock held: `save` writes
    // the bytes atomically unless a later snapshot of this list was written already.
    struct Snapshot {
        std::filesystem::path file;
        std::string bytes;
        uint64_t generation = 0;
        std::shared_ptr<std::mutex> order;
        std::shared_ptr<uint64_t> written;
    };
    Snapshot snapshot() const;
    static std::expected<void, std::string> save(const Snapshot& s);

private:
    struct Entry {
        mw_core::PeerId submitter;
        std::string job_id;
        int64_t at = 0;
    };
    std::filesystem::path file_;
    size_t max_;
    std::deque<Entry> order_;  // oldest first
    std::set<std::pair<mw_core::PeerId, std::string>> index_;
    uint64_t generation_ = 0;
    std::shared_ptr<std::mutex> save_order_ = std::make_shared<std::mutex>();
    std::shared_ptr<uint64_t> written_ = std::make_shared<uint64_t>(0);
};

std::filesystem::path taken_submissions_path(const std::filesystem::path& data_dir);

// Foreign jobs by job id. A job without an entry here is this node's own.
class ForeignRepos {
public:
    using StopFlag = std::shared_ptr<std::atomic<bool>>;

    const ForeignRepo* find(std::string_view job_id) const;
    bool contains(std::string_view job_id) const { return find(job_id) != nullptr; }
    void insert(std::string job_id, ForeignRepo repo);
    // Removing an entry also raises the stop flag of a run of that job still in progress.
    std::optional<ForeignRepo> remove(std::string_view job_id);
    std::vector<std::string> job_ids() const;
    size_t size() const { return repos_.size(); }

    // The flag a run of the job watches; a job already withdrawn gets a raised one.
    StopFlag stop_flag(std::string_view job_id);
    // The run ended: its flag is forgotten.
    void run_ended(std::string_view job_id);

    // A submission of the id is being fetched: a second one of the same id waits its turn as a
    // duplicate instead of fetching into the same folder. False when one is already under way.
    bool begin_fetch(std::string_view job_id);
    void end_fetch(std::string_view job_id);

    // Every submission taken, also of jobs long gone (loaded at start).
    TakenSubmissions taken;

private:
    std::map<std::string, ForeignRepo, std::less<>> repos_;
    std::map<std::string, StopFlag, std::less<>> stops_;
    std::set<std::string, std::less<>> fetching_;
};

// Drops long-finished jobs with their results (the store's retention) and the checkout entries of
// dropped foreign jobs. Gives the checkout folders to delete once the lock is released.
std::vector<std::filesystem::path> prune_finished(mw_compute::job::ComputeJobStore& jobs,
                                                  mw_compute::result::JobResultStore& results,
                                                  ForeignRepos& foreign, mw_core::time::UtcTime now,
                                                  const mw_compute::job::JobRetention& retention = {});

}  // namespace marrowfen::api
