#pragma once
// Compute jobs this node knows, the results of their runs, and the checkouts of jobs that other
// nodes sent it. Jobs and results live in memory only and start empty at every start. A checkout
// is a folder on disk, recorded here from the remote submission until the submitter takes the
// result, the job is dropped unpaid, or the submitter withdraws it.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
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
    bool operator==(const ForeignRepo&) const = default;
};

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
