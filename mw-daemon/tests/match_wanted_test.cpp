#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mw_core/identity.hpp"
#include "market/market.hpp"

namespace {

using namespace mw_compute::job;
using marrowfen::dispatch::match_wanted;

mw_core::PeerId peer(uint8_t b) {
    mw_core::Identity::Seed s{};
    s.fill(b);
    return mw_core::Identity::from_seed(s).peer_id();
}

ComputeJob job_in(JobStatus status) {
    ComputeJob j;
    j.id = "job-1";
    j.status = std::move(status);
    return j;
}

}  // namespace

TEST(MatchWanted, OnlyTheWorkerTheJobWaitsFor) {
    const auto w = peer(1), other = peer(2);
    struct Case {
        const char* what;
        std::optional<JobStatus> status;  // none: no such job
        std::optional<mw_core::PeerId> offered_to;
        bool wanted;
        std::string reason;
    };
    const Case cases[] = {
        {"no such job", std::nullopt, std::nullopt, false, "unknown job"},
        {"being offered to it", JobStatus(status::Pending{}), w, true, ""},
        {"being offered to another", JobStatus(status::Pending{}), other, false, "job not offered to this worker"},
        {"pending, offered to nobody", JobStatus(status::Pending{}), std::nullopt, false,
         "job not offered to this worker"},
        {"matched to it", JobStatus(status::Matched{{}, w}), std::nullopt, true, ""},
        {"matched to another", JobStatus(status::Matched{{}, other}), std::nullopt, false,
         "job not offered to this worker"},
        {"its verification run", JobStatus(status::Verifying{"r", other, {}, w, 0}), std::nullopt, true, ""},
        {"the first run of a verified job", JobStatus(status::Verifying{"r", w, {}, other, 0}), std::nullopt, false,
         "job not offered to this worker"},
        {"cancelled", JobStatus(status::Cancelled{}), w, false, "job cancelled"},
        {"completed", JobStatus(status::Completed{"r"}), std::nullopt, false, "job completed"},
        {"failed", JobStatus(status::Failed{"x"}), std::nullopt, false, "job failed"},
        {"disputed", JobStatus(status::Disputed{}), std::nullopt, false, "job disputed"},
    };
    for (const auto& c : cases) {
        std::optional<ComputeJob> j;
        if (c.status) j = job_in(*c.status);
        const auto got = match_wanted(j ? &*j : nullptr, c.offered_to, w);
        EXPECT_EQ(got.wanted, c.wanted) << c.what;
        EXPECT_EQ(got.reason, c.reason) << c.what;
    }
}
