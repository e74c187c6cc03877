/*
 * Decides how to answer incoming results and job submissions, and how a job is to be paid, from
 * facts the caller has gathered. The functions change no state: they return a verdict with the
 * reason, the trust changes and the settlement for the caller to carry out. In each of them the
 * order of the checks matters, because the first one that applies gives the answer.
 */
#include "mw_jobs/market_decisions.hpp"

#include <algorithm>
#include <fmt/core.h>

#include "mw_core/sanitize.hpp"
#include "mw_pay/chain.hpp"

namespace mw_compute::market {

namespace {

// The submitter's own reason is shown to the caller, bounded.
constexpr size_t kMaxShownReason = 200;

ResultOutcome refused(int status, std::string_view reason = {}) {
    ResultOutcome o;
    o.status = status;
    o.reason = reason;
    return o;
}

}  // namespace

ResultOutcome decide_result(const ResultFacts& f) {
    if (!f.message_signed) return refused(400);
    if (!f.job_known) return refused(404);
    // Known job but no run for this sender: the request itself gets status 200, and the refusal is
    // told by the reason.
    if (f.run == ResultRun::None) return refused(200, kNotMatchedToWorker);
    const bool second = f.run == ResultRun::Second;

    ResultOutcome o;
    if (f.failure_report) {
        o.trust = {{Party::Sender, Trust::Failure}};
        // A failure of the second worker leaves the first result standing, so only that worker is
        // dropped and refunded. A failure of the only run fails the job and lets its dependants be
        // looked at.
        if (second) {
            o.step = ResultStep::DropSecondWorker;
            o.settle = Settle::RefundSender;
        } else {
            o.step = ResultStep::FailReported;
            o.settle = Settle::Refund;
            o.unblock = true;
        }
        return o;
    }
    if (!f.result_signed || f.result_id_held) {
        o.step = ResultStep::RejectResult;
        o.reason = kResultSignatureInvalid;
        o.trust = {{Party::Sender, Trust::Dispute}};
        return o;
    }
    // No worker runs up a submitter's debt with one claim: the run time booked is at most what
    // this node saw pass.
    o.booked_ms = std::min(f.claimed_ms, f.observed_cap_ms);
    // With 9000 ms claimed and 6000 ms observed, 6000 are booked and the claim is marked as
    // disputed.
    o.run_time_disputed = f.claimed_ms > f.observed_cap_ms;
    o.unblock = true;
    o.triggers = true;
    if (second) {
        if (f.first_found && f.results_agree) {
            // The results agree, so the first worker's exit code speaks for both. Two matching
            // failures confirm a failed job, and both workers are still paid and trusted.
            o.step = f.first_exit_code != 0 ? ResultStep::ConfirmedFailed : ResultStep::ConfirmedCompleted;
            o.taken = {{Party::FirstWorker, std::min(f.first_booked_ms, f.first_execution_ms)},
                       {Party::Sender, o.booked_ms}};
            o.trust = {{Party::FirstWorker, Trust::Success}, {Party::Sender, Trust::Success}};
            o.settle = Settle::ReleaseAll;
        } else {
            // Nothing here tells which of the two is right, or the first result is missing. Both
            // lose trust and nobody is paid.
            o.step = ResultStep::Disputed;
            o.trust = {{Party::FirstWorker, Trust::Failure}, {Party::Sender, Trust::Failure}};
            o.settle = Settle::Refund;
        }
        return o;
    }
    if (f.verify) {
        o.step = ResultStep::StartVerification;
        // Takes back what was set above: dependants and triggers wait until the second result has
        // settled the outcome.
        o.unblock = false;
        o.triggers = false;
        return o;
    }
    o.step = f.exit_code != 0 ? ResultStep::Failed : ResultStep::Completed;
    o.taken = {{Party::Sender, o.booked_ms}};
    o.trust = {{Party::Sender, Trust::Success}};
    o.settle = Settle::ReleaseSender;
    return o;
}

AdmissionVerdict admit_submission(const SubmissionFacts& f) {
    auto refuse = [](std::string_view reason) { return AdmissionVerdict{Admission::Refuse, std::string(reason)}; };
    if (!f.well_formed) return {Admission::BadRequest, {}};
    if (!f.worker_enabled) return refuse("worker not enabled");
    // Comes before the quota and credit checks, so a job already held is answered as a duplicate
    // even when its submitter has no room left.
    if (f.job_known) return {Admission::Duplicate, {}};
    // Taken once already, its job since gone (a restart, pruning): a copy sent again.
    if (f.taken_before) return refuse(kTakenBefore);
    if (f.submitter_jobs_held >= kSubmitterQuota) return refuse("submitter job quota exceeded");
    if (!f.submitter_allowed) return refuse("submitter validity too low");
    if (!f.credit_allows) return refuse(kCreditExhausted);
    if (f.own_submission) return refuse("cannot execute own job remotely");
    if (!f.within_capacity) return {Admission::OverCapacity, "requirements exceed worker capacity"};
    if (!f.config_parses) return {Admission::Junk, {}};
    if (!f.submitter_reachable) return refuse("submitter unreachable");
    if (!f.has_cluster_token) return refuse(std::string(kNotConfirmed) + "no cluster token");
    return {};
}

std::string shown_reason(std::string_view reason) {
    // Cut before cleaning, so a very long text costs no more than its first 200 characters.
    std::string r = mw_core::sanitize_log(reason.substr(0, kMaxShownReason));
    return r.empty() ? std::string("not wanted") : r;
}

// Returns the chain to be paid on, an empty string for a job run on credit, or the reason for
// refusing as the error.
std::expected<std::string, std::string> submission_paid_on(const SettlementFacts& f) {
    std::string paid_on;
    if (!f.said) {
        // A submitter that does not say pays on the job's chain when this worker can be paid on it.
        if (f.job_chain_backend) paid_on = *f.job_chain_backend;
    } else if (*f.said != kCreditSettlement) {
        // Both book the job the same way: on the job's own chain, which this worker must take.
        auto chain = mw_compute::payment::ChainType::from_str(*f.said);
        auto named = mw_compute::payment::ChainType::from_str(f.job_chain);
        // A name that cannot be parsed, on either side, counts as a mismatch.
        if (!chain || !named || *chain != *named)
            return std::unexpected("submitter pays on " + shown_reason(*f.said) + ", not on the job's chain");
        if (!f.said_chain_backend)
            return std::unexpected(fmt::format("no {} payment backend on this worker", chain->to_string()));
        paid_on = chain->to_string();
    }
    // Empty when the submitter chose credit, or said nothing and the job's chain has no backend
    // here. Both then depend on credit being served.
    if (paid_on.empty() && !f.credit_serves) return std::unexpected(std::string(kCreditExhausted));
    return paid_on;
}

}  // namespace mw_compute::market
