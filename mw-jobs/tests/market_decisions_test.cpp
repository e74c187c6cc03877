/*
 * Feeds the market's decision functions plain structs of facts and compares their answers.
 * decide_result turns the facts of an incoming result into the next step, the trust marks, the
 * settlement and the run time booked. admit_submission and submission_paid_on judge an incoming
 * job and how it is paid, and shown_reason bounds a text for display. The result and admission
 * tables start from facts that pass and change a few, so a row with several changes shows which
 * check comes first.
 */
#include "mw_jobs/market_decisions.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace mw_compute::market {

// Readable failures for the tables below.
void PrintTo(const TrustMark& t, std::ostream* os) {
    *os << (t.who == Party::Sender ? "sender " : "first worker ")
        << (t.mark == Trust::Success ? "success" : t.mark == Trust::Failure ? "failure" : "dispute");
}
void PrintTo(const Booking& b, std::ostream* os) {
    *os << (b.who == Party::Sender ? "sender " : "first worker ") << b.ms << " ms";
}

}  // namespace mw_compute::market

namespace {

using namespace mw_compute::market;

// ---- Results ----

// A signed, matched first run of a job without verification, reporting a signed success that
// claims 400 ms of 1000 ms seen. Each case changes what it names.
ResultFacts first_run() {
    // Facts not set here keep the defaults of ResultFacts, and the tests count on those:
    // unchanged, these facts must give Completed, so the default exit code has to mean success and
    // no second run may be asked for.
    ResultFacts f;
    f.message_signed = true;
    f.job_known = true;
    f.run = ResultRun::First;
    f.result_signed = true;
    f.claimed_ms = 400;
    f.observed_cap_ms = 1000;
    return f;
}

// first_execution_ms and first_booked_ms differ, so the agreeing case shows which one is taken:
// the smaller, 650. The sender's own 400 of 1000 ms comes from first_run.
ResultFacts second_run() {
    ResultFacts f = first_run();
    f.run = ResultRun::Second;
    f.verify = true;
    f.first_found = true;
    f.results_agree = true;
    f.first_execution_ms = 650;
    f.first_booked_ms = 700;
    return f;
}

template <typename F>
ResultFacts with(ResultFacts f, F change) {
    change(f);
    return f;
}

// Rows are filled by position, so the members must keep the order of the braces in the table.
// unblock and triggers are both bool, and swapping them would still compile.
struct ResultCase {
    const char* name;
    ResultFacts facts;
    ResultStep step;
    int status;
    std::string reason;
    std::vector<TrustMark> trust;
    Settle settle;
    std::vector<Booking> taken;
    bool unblock;
    bool triggers;
};

constexpr TrustMark kSenderOk{Party::Sender, Trust::Success};
constexpr TrustMark kSenderBad{Party::Sender, Trust::Failure};
// Dispute is expected when the result itself is forged or replayed. A failure report, or two runs
// that disagree, brings Failure instead.
constexpr TrustMark kSenderForged{Party::Sender, Trust::Dispute};
constexpr TrustMark kFirstOk{Party::FirstWorker, Trust::Success};
constexpr TrustMark kFirstBad{Party::FirstWorker, Trust::Failure};

// Rows that break two facts fix the order of the checks: the unsigned message also has an unknown
// job and still gets 400, not 404.
TEST(DecideResult, EveryBranch) {
    using S = ResultStep;
    // Only an unsigned message and an unknown job get an error status; later refusals answer 200
    // with a reason. The two "cannot run the job" rows clear result_signed as well, so a failure
    // report must be handled before the result's signature is judged. A job that ends with exit
    // code 3 still earns its worker Success and 400 ms, because the run was done.
    const std::vector<ResultCase> cases = {
        {"unsigned message", with(first_run(), [](auto& f) { f.message_signed = false; f.job_known = false; }),
         S::Refuse, 400, "", {}, Settle::None, {}, false, false},
        {"unknown job", with(first_run(), [](auto& f) { f.job_known = false; }), S::Refuse, 404, "", {}, Settle::None,
         {}, false, false},
        {"unknown job, failure report", with(first_run(), [](auto& f) { f.job_known = false; f.failure_report = true; }),
         S::Refuse, 404, "", {}, Settle::None, {}, false, false},
        {"sender not matched", with(first_run(), [](auto& f) { f.run = ResultRun::None; }), S::Refuse, 200,
         "job not matched to this worker", {}, Settle::None, {}, false, false},
        {"failure report from a worker not matched",
         with(first_run(), [](auto& f) { f.run = ResultRun::None; f.failure_report = true; }), S::Refuse, 200,
         "job not matched to this worker", {}, Settle::None, {}, false, false},
        {"first run cannot run the job",
         with(first_run(), [](auto& f) { f.failure_report = true; f.result_signed = false; }), S::FailReported, 200, "",
         {kSenderBad}, Settle::Refund, {}, true, false},
        {"second worker cannot run the job",
         with(second_run(), [](auto& f) { f.failure_report = true; f.result_signed = false; }), S::DropSecondWorker,
         200, "", {kSenderBad}, Settle::RefundSender, {}, false, false},
        {"forged result", with(first_run(), [](auto& f) { f.result_signed = false; }), S::RejectResult, 200,
         "result signature invalid", {kSenderForged}, Settle::None, {}, false, false},
        {"replayed result id", with(first_run(), [](auto& f) { f.result_id_held = true; }), S::RejectResult, 200,
         "result signature invalid", {kSenderForged}, Settle::None, {}, false, false},
        {"forged second result", with(second_run(), [](auto& f) { f.result_signed = false; }), S::RejectResult, 200,
         "result signature invalid", {kSenderForged}, Settle::None, {}, false, false},
        {"single run succeeds", first_run(), S::Completed, 200, "", {kSenderOk}, Settle::ReleaseSender,
         {{Party::Sender, 400}}, true, true},
        {"single run fails", with(first_run(), [](auto& f) { f.exit_code = 3; }), S::Failed, 200, "", {kSenderOk},
         Settle::ReleaseSender, {{Party::Sender, 400}}, true, true},
        {"single run claims more than seen", with(first_run(), [](auto& f) { f.claimed_ms = 5000; }), S::Completed,
         200, "", {kSenderOk}, Settle::ReleaseSender, {{Party::Sender, 1000}}, true, true},
        {"first of two runs", with(first_run(), [](auto& f) { f.verify = true; }), S::StartVerification, 200, "", {},
         Settle::None, {}, false, false},
        {"first of two runs fails", with(first_run(), [](auto& f) { f.verify = true; f.exit_code = 1; }),
         S::StartVerification, 200, "", {}, Settle::None, {}, false, false},
        {"runs agree on success", second_run(), S::ConfirmedCompleted, 200, "", {kFirstOk, kSenderOk},
         Settle::ReleaseAll, {{Party::FirstWorker, 650}, {Party::Sender, 400}}, true, true},
        {"runs agree on a failure",
         with(second_run(), [](auto& f) { f.first_exit_code = 2; f.exit_code = 2; f.first_booked_ms = 500;
                                          // The first worker ran 900 ms but 500 were booked, so
                                          // 500 is taken; the sender claims 1200 but 1000 were
                                          // seen, so 1000 is taken.
                                          f.first_execution_ms = 900; f.claimed_ms = 1200; }),
         S::ConfirmedFailed, 200, "", {kFirstOk, kSenderOk}, Settle::ReleaseAll,
         {{Party::FirstWorker, 500}, {Party::Sender, 1000}}, true, true},
        {"runs disagree", with(second_run(), [](auto& f) { f.results_agree = false; }), S::Disputed, 200, "",
         {kFirstBad, kSenderBad}, Settle::Refund, {}, true, true},
        {"first result gone", with(second_run(), [](auto& f) { f.first_found = false; f.results_agree = false; }),
         S::Disputed, 200, "", {kFirstBad, kSenderBad}, Settle::Refund, {}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ResultOutcome o = decide_result(c.facts);
        EXPECT_EQ(o.step, c.step);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(std::string(o.reason), c.reason);
        // Vectors compare in order, so the first worker's mark must come before the sender's. The
        // same holds for the bookings in taken.
        EXPECT_EQ(o.trust, c.trust);
        EXPECT_EQ(o.settle, c.settle);
        EXPECT_EQ(o.taken, c.taken);
        EXPECT_EQ(o.unblock, c.unblock);
        EXPECT_EQ(o.triggers, c.triggers);
    }
}

TEST(DecideResult, BooksAtMostTheRunTimeSeen) {
    struct Case {
        uint64_t claimed, cap, booked;
        bool disputed;
    };
    // The smaller of claim and cap is booked, and a dispute is raised only when the claim is
    // larger. So 1000 of 1000 passes, 1001 of 1000 books 1000 with a dispute, and 7 of 0 books
    // nothing with a dispute.
    for (const Case c : {Case{400, 1000, 400, false}, Case{1000, 1000, 1000, false}, Case{1001, 1000, 1000, true},
                         Case{0, 0, 0, false}, Case{7, 0, 0, true}}) {
        SCOPED_TRACE(c.claimed);
        auto f = with(first_run(), [&](auto& x) { x.claimed_ms = c.claimed; x.observed_cap_ms = c.cap; });
        const auto o = decide_result(f);
        EXPECT_EQ(o.booked_ms, c.booked);
        EXPECT_EQ(o.run_time_disputed, c.disputed);
    }
}

// ---- Submissions ----

SubmissionFacts acceptable() {
    // job_known, taken_before and own_submission are left at their defaults, which must not stop a
    // submission or the "acceptable" row would fail.
    SubmissionFacts f;
    f.well_formed = true;
    f.worker_enabled = true;
    // The highest count still admitted: the "quota full" row is refused at 32.
    f.submitter_jobs_held = 31;
    f.submitter_allowed = true;
    f.credit_allows = true;
    f.within_capacity = true;
    f.config_parses = true;
    f.submitter_reachable = true;
    f.has_cluster_token = true;
    return f;
}

template <typename F>
SubmissionFacts but(F change) {
    SubmissionFacts f = acceptable();
    change(f);
    return f;
}

// Each refused row except the last also breaks the check that follows its own, so swapping two
// neighbouring checks makes a row fail. "quota full", for example, also has submitter_allowed
// false and must still report the quota.
TEST(AdmitSubmission, EveryCheckInItsOrder) {
    using A = Admission;
    struct Case {
        const char* name;
        SubmissionFacts facts;
        AdmissionVerdict verdict;
    };
    // BadRequest, Duplicate and Junk come with an empty reason, so they can be told apart only by
    // the admission value.
    const std::vector<Case> cases = {
        {"acceptable", acceptable(), {A::Proceed, ""}},
        {"malformed", but([](auto& f) { f.well_formed = false; f.worker_enabled = false; }), {A::BadRequest, ""}},
        {"worker off", but([](auto& f) { f.worker_enabled = false; f.job_known = true; }),
         {A::Refuse, "worker not enabled"}},
        {"known job", but([](auto& f) { f.job_known = true; f.taken_before = true; }), {A::Duplicate, ""}},
        {"taken before", but([](auto& f) { f.taken_before = true; f.submitter_jobs_held = 40; }),
         {A::Refuse, "job already taken by this worker"}},
        {"quota full", but([](auto& f) { f.submitter_jobs_held = 32; f.submitter_allowed = false; }),
         {A::Refuse, "submitter job quota exceeded"}},
        {"low validity", but([](auto& f) { f.submitter_allowed = false; f.credit_allows = false; }),
         {A::Refuse, "submitter validity too low"}},
        {"credit spent", but([](auto& f) { f.credit_allows = false; f.own_submission = true; }),
         {A::Refuse, "mutual credit exhausted: run a worker to earn credit"}},
        {"own job", but([](auto& f) { f.own_submission = true; f.within_capacity = false; }),
         {A::Refuse, "cannot execute own job remotely"}},
        {"too big", but([](auto& f) { f.within_capacity = false; f.config_parses = false; }),
         {A::OverCapacity, "requirements exceed worker capacity"}},
        {"bad config", but([](auto& f) { f.config_parses = false; f.submitter_reachable = false; }), {A::Junk, ""}},
        {"unreachable", but([](auto& f) { f.submitter_reachable = false; f.has_cluster_token = false; }),
         {A::Refuse, "submitter unreachable"}},
        {"no cluster token", but([](auto& f) { f.has_cluster_token = false; }),
         {A::Refuse, "submitter did not confirm the match: no cluster token"}},
        {"no jobs held", but([](auto& f) { f.submitter_jobs_held = 0; }), {A::Proceed, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = admit_submission(c.facts);
        EXPECT_EQ(v.admission, c.verdict.admission);
        EXPECT_EQ(v.reason, c.verdict.reason);
    }
}

TEST(SubmissionPaidOn, ChainOrCredit) {
    struct Case {
        const char* name;
        // Filled by position: what the submitter says it pays on (nullopt when unsaid), the job's
        // chain, the chain served here if there is one, and, as the last flag, whether credit is
        // left.
        SettlementFacts facts;
        std::string paid_on;  // "" is mutual credit
        std::string refusal;  // empty when taken
    };
    const std::string exhausted = "mutual credit exhausted: run a worker to earn credit";
    // A submitter that says nothing gets the job's chain if it is served, else credit, else a
    // refusal. Names match across their aliases: btc-lightning is lightning, base is eth-base. In
    // the last row eth-arbitrum matches the job's arbitrum, so the refusal names the absent
    // backend and not a different chain.
    const std::vector<Case> cases = {
        {"unsaid, job's chain served", {std::nullopt, "lightning", "lightning", false, false}, "lightning", ""},
        {"unsaid, no backend", {std::nullopt, "lightning", std::nullopt, false, true}, "", ""},
        {"unsaid, no backend, no credit", {std::nullopt, "lightning", std::nullopt, false, false}, "", exhausted},
        {"credit though a chain is served", {"credit", "lightning", "lightning", true, true}, "", ""},
        {"credit spent", {"credit", "lightning", "lightning", true, false}, "", exhausted},
        {"chain by its other name", {"btc-lightning", "lightning", "lightning", true, false}, "lightning", ""},
        {"network without its prefix", {"base", "eth-base", "eth-base", true, false}, "eth-base", ""},
        {"another chain", {"eth-base", "lightning", "lightning", true, true}, "",
         "submitter pays on eth-base, not on the job's chain"},
        {"another network", {"eth-optimism", "eth-base", "eth-base", true, true}, "",
         "submitter pays on eth-optimism, not on the job's chain"},
        {"unknown chain, shown safely", {"doge\ncoin", "lightning", "lightning", true, true}, "",
         "submitter pays on doge?coin, not on the job's chain"},
        {"job names no known chain", {"lightning", "nowhere", std::nullopt, true, true}, "",
         "submitter pays on lightning, not on the job's chain"},
        {"no backend for it", {"eth-arbitrum", "arbitrum", std::nullopt, false, true}, "",
         "no eth-arbitrum payment backend on this worker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = submission_paid_on(c.facts);
        // An empty refusal marks a row that must be taken. ASSERT is needed because the next line
        // reads the value, which is there only on success.
        if (c.refusal.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, c.paid_on);
        } else {
            // The streamed *r is evaluated only when the assertion fails, which is just when r
            // holds a value.
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_EQ(r.error(), c.refusal);
        }
    }
}

TEST(ShownReason, BoundedSanitizedNeverEmpty) {
    EXPECT_EQ(shown_reason(""), "not wanted");
    EXPECT_EQ(shown_reason("busy"), "busy");
    // Only the escape byte is replaced, one for one; without it a terminal prints the rest as
    // plain text.
    EXPECT_EQ(shown_reason("a\x1b[2Jb"), "a?[2Jb");
    // Long text is cut without any sign of the cut: 300 characters in, 200 out.
    EXPECT_EQ(shown_reason(std::string(300, 'x')), std::string(200, 'x'));
}

}  // namespace
