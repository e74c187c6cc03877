#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "market/compute_jobs.hpp"
#include "mw_core/fs.hpp"

namespace {

using marrowfen::api::ForeignRepo;
using marrowfen::api::ForeignRepos;
using marrowfen::api::TakenSubmissions;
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

struct Scratch {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("mw-taken-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(reinterpret_cast<uintptr_t>(this)));
    Scratch() {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Scratch() { std::filesystem::remove_all(path); }
};

}  // namespace

// A submission taken is known by its submitter and job id, across a save and a load; the oldest
// go first past the bound, and a forgotten one may come again.
TEST(TakenSubmissions, RemembersAcrossALoadAndForgetsTheOldestPastItsBound) {
    Scratch d;
    const auto file = d.path / "taken_submissions.json";
    TakenSubmissions taken(file, 3);
    EXPECT_TRUE(taken.add(peer(1), "a", UtcTime{100, 0}));
    EXPECT_FALSE(taken.add(peer(1), "a", UtcTime{101, 0}));
    EXPECT_TRUE(taken.add(peer(2), "a", UtcTime{102, 0}));
    EXPECT_TRUE(taken.add(peer(1), "b", UtcTime{103, 0}));
    EXPECT_TRUE(taken.add(peer(1), "c", UtcTime{104, 0}));
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_FALSE(taken.contains(peer(1), "a"));
    EXPECT_TRUE(taken.contains(peer(2), "a"));
    EXPECT_FALSE(taken.contains(peer(3), "b"));
    ASSERT_TRUE(TakenSubmissions::save(taken.snapshot()));

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto doc = nlohmann::json::parse(*mw_core::fs::read_file(file));
    ASSERT_EQ(doc["submissions"].size(), 3u);
    EXPECT_EQ(doc["submissions"][0]["job_id"], "a");
    EXPECT_EQ(doc["submissions"][0]["at"], 102);
    std::string twos;
    for (int i = 0; i < 32; ++i) twos += "02";
    EXPECT_EQ(doc["submissions"][0]["submitter"], twos);

    auto again = TakenSubmissions::load(file, 3);
    EXPECT_EQ(again.size(), 3u);
    EXPECT_TRUE(again.contains(peer(2), "a") && again.contains(peer(1), "b") && again.contains(peer(1), "c"));
    EXPECT_TRUE(again.forget(peer(1), "b"));
    EXPECT_FALSE(again.forget(peer(1), "b"));
    EXPECT_TRUE(again.add(peer(1), "b", UtcTime{105, 0}));
}

// Two saves that end out of order leave the later list on disk; a damaged file is set aside and
// the list starts empty.
TEST(TakenSubmissions, KeepsTheLatestSaveAndSetsADamagedFileAside) {
    Scratch d;
    const auto file = d.path / "taken_submissions.json";
    TakenSubmissions taken(file);
    taken.add(peer(1), "first", UtcTime{1, 0});
    const auto older = taken.snapshot();
    taken.add(peer(1), "second", UtcTime{2, 0});
    ASSERT_TRUE(TakenSubmissions::save(taken.snapshot()));
    ASSERT_TRUE(TakenSubmissions::save(older));
    EXPECT_TRUE(TakenSubmissions::load(file).contains(peer(1), "second"));

    ASSERT_TRUE(mw_core::fs::write_atomic(file, std::string_view("{\"submissions\": 5}")));
    EXPECT_EQ(TakenSubmissions::load(file).size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(file));
    size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(d.path))
        aside += e.path().filename().string().starts_with("taken_submissions.json.damaged-");
    EXPECT_EQ(aside, 1u);
    EXPECT_EQ(TakenSubmissions::load(d.path / "missing.json").size(), 0u);
}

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
    foreign.insert("done-foreign", ForeignRepo{"/data/jobs/repos/done-foreign", peer(1), ""});
    foreign.insert("live-foreign", ForeignRepo{"/data/jobs/repos/live-foreign", peer(2), ""});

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
