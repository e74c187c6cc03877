#include <gtest/gtest.h>

#include "mw_daemon/services/compute_jobs.hpp"

namespace {

using marrowfen::api::ForeignRepo;
using marrowfen::api::ForeignRepos;
using mw_compute::job::ComputeJob;
using mw_compute::job::ComputeJobStore;
using mw_compute::result::JobResult;
using mw_compute::result::JobResultStore;
using mw_core::time::UtcTime;
namespace st = mw_compute::job::status;

ComputeJob job(std::string id, mw_compute::job::JobStatus status) {
    ComputeJob j;
    j.id = std::move(id);
    j.job_key = j.id;
    j.status = std::move(status);
    return j;
}

mw_core::PeerId peer(uint8_t n) {
    mw_core::PeerId::Bytes b{};
    b.fill(n);
    return mw_core::PeerId(b);
}

}  // namespace

// Pruning takes a dropped foreign job's checkout entry with it and hands back its folder, while a
// live foreign job keeps its entry.
TEST(ComputeJobsService, PruneDropsCheckoutsOfDroppedForeignJobs) {
    ComputeJobStore jobs;
    jobs.add(job("done-foreign", st::Completed{"r1"}));
    jobs.add(job("done-local", st::Failed{"exit code 1"}));
    jobs.add(job("live-foreign", st::Pending{}));
    JobResultStore results;
    JobResult r;
    r.id = "r1";
    r.job_id = "done-foreign";
    results.add(r);
    ForeignRepos foreign;
    foreign.insert("done-foreign", ForeignRepo{"/data/jobs/repos/done-foreign", peer(1)});
    foreign.insert("live-foreign", ForeignRepo{"/data/jobs/repos/live-foreign", peer(2)});

    const mw_compute::job::JobRetention none{std::chrono::seconds(0), 0};
    const UtcTime now{1'700'000'000, 0};
    auto folders = marrowfen::api::prune_finished(jobs, results, foreign, now, none);
    EXPECT_EQ(folders, (std::vector<std::filesystem::path>{"/data/jobs/repos/done-foreign"}));
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_EQ(results.for_job("done-foreign"), nullptr);
    EXPECT_EQ(foreign.job_ids(), (std::vector<std::string>{"live-foreign"}));
    ASSERT_NE(foreign.find("live-foreign"), nullptr);
    EXPECT_EQ(foreign.find("live-foreign")->submitter, peer(2));
    EXPECT_EQ(foreign.remove("live-foreign")->path, "/data/jobs/repos/live-foreign");
    EXPECT_FALSE(foreign.remove("live-foreign"));
}
