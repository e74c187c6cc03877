#pragma once
// The compute market's decisions that need no input or output: what a submitter does with a
// worker's result, and whether a worker takes a submission another node sends it. Each takes
// plain facts the caller gathered under the state's lock and returns what to do; the caller
// applies it. Nothing here reads the clock, the disk or the network.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw_compute::market {

// ---- A worker's result, on the submitter ----

// What the sender of a result is to the job: the worker it is matched to, the second worker of a
// verification, or neither.
enum class ResultRun { None, First, Second };

struct ResultFacts {
    bool message_signed = false;  // the message's signature verifies
    bool job_known = false;
    ResultRun run = ResultRun::None;
    bool verify = false;          // the job asks for a second run that agrees with the first
    bool failure_report = false;  // no result signature: the worker could not run the job
    bool result_signed = false;   // the result rebuilt from the message verifies
    bool result_id_held = false;  // a result of the same id is held already
    int32_t exit_code = 0;
    uint64_t claimed_ms = 0;      // the run time the worker claims
    uint64_t observed_cap_ms = 0;  // the most this node saw pass since the offer, within the job's limit
    // A second run: the first run's result, if still held, and whether the two agree.
    bool first_found = false;
    bool results_agree = false;
    int32_t first_exit_code = 0;
    uint64_t first_execution_ms = 0;
    uint64_t first_booked_ms = 0;
};

enum class ResultStep {
    Refuse,             // nothing changes; the answer is `status`, with `reason` when 200
    RejectResult,       // a forged or replayed result: the sender is marked, nothing else changes
    FailReported,       // the worker could not run the job: the job fails with its error tail
    DropSecondWorker,   // the second worker could not run it: another is to be found
    ConfirmedCompleted,  // both runs agree on success: the job completes with the first result
    ConfirmedFailed,    // both runs agree on a failure: the job fails with the first exit code
    Disputed,           // the runs disagree, or the first result is gone
    StartVerification,  // the first result is kept and a second run is to be arranged at once
    Completed,          // a single run succeeded: the job completes with this result
    Failed,             // a single run failed: the result is kept and the job fails with its exit code
};

enum class Party { Sender, FirstWorker };
enum class Trust { Success, Failure, Dispute };
// Payment once answered: refund the job's channels, release them all, release the sender's, or
// refund the sender's.
enum class Settle { None, Refund, ReleaseAll, ReleaseSender, RefundSender };

struct TrustMark {
    Party who;
    Trust mark;
    bool operator==(const TrustMark&) const = default;
};

// Run time booked as compute taken from a worker, unless the job is paid.
struct Booking {
    Party who;
    uint64_t ms;
    bool operator==(const Booking&) const = default;
};

struct ResultOutcome {
    ResultStep step = ResultStep::Refuse;
    int status = 200;         // 400 and 404 go without a body
    std::string_view reason;  // the refusal's reason in a 200 answer
    std::vector<TrustMark> trust;  // saved at once when not empty
    Settle settle = Settle::None;
    std::vector<Booking> taken;
    uint64_t booked_ms = 0;          // the sender's run time as booked
    bool run_time_disputed = false;  // the sender claimed more than was observed
    bool unblock = false;            // jobs waiting on this one are to be looked at again
    bool triggers = false;           // the job is done: workflow triggers fire
};

inline constexpr std::string_view kNotMatchedToWorker = "job not matched to this worker";
inline constexpr std::string_view kResultSignatureInvalid = "result signature invalid";

ResultOutcome decide_result(const ResultFacts& facts);

// ---- A submission, on the worker ----

struct SubmissionFacts {
    bool well_formed = false;  // signature, job id, repository name and commit all acceptable
    bool worker_enabled = false;
    bool job_known = false;     // a job of that id is held
    bool taken_before = false;  // the same submitter's job of that id was taken once already
    size_t submitter_jobs_held = 0;  // the submitter's unfinished jobs here
    bool submitter_allowed = false;  // the submitter's record allows it
    bool credit_allows = false;      // the submitter may be served on what it owes
    bool own_submission = false;
    bool within_capacity = false;
    bool config_parses = false;
    bool submitter_reachable = false;
    bool has_cluster_token = false;
};

enum class Admission {
    Proceed,       // ask the submitter to confirm the match
    BadRequest,    // 400
    Junk,          // 400, and the submitter is marked as one that sent something unusable
    Duplicate,     // accepted before: answered as a duplicate
    Refuse,        // refused with `reason`
    OverCapacity,  // refused with `reason`; the shortfalls are worth a log line
};

struct AdmissionVerdict {
    Admission admission = Admission::Proceed;
    std::string reason;
    bool operator==(const AdmissionVerdict&) const = default;
};

inline constexpr size_t kSubmitterQuota = 32;
inline constexpr std::string_view kTakenBefore = "job already taken by this worker";
inline constexpr std::string_view kNotConfirmed = "submitter did not confirm the match: ";
inline constexpr std::string_view kCreditExhausted = "mutual credit exhausted: run a worker to earn credit";
// How a submitter says it pays on mutual credit rather than on a chain.
inline constexpr std::string_view kCreditSettlement = "credit";

// The checks before a submission is worth asking its submitter about, in the order they apply.
AdmissionVerdict admit_submission(const SubmissionFacts& facts);

// A reason another node gave, as this node shows it: bounded, sanitized, never empty.
std::string shown_reason(std::string_view reason);

struct SettlementFacts {
    std::optional<std::string> said;  // what the submitter says it pays on, if it says
    std::string job_chain;            // the job's preferred chain
    // The job's chain when this worker can be paid on it; else none.
    std::optional<std::string> job_chain_backend;
    bool said_chain_backend = false;  // this worker can be paid on the chain the submitter named
    bool credit_serves = false;       // the submitter may be served on mutual credit
};

// The chain the submission is paid on ("" for mutual credit), or the reason it is refused.
std::expected<std::string, std::string> submission_paid_on(const SettlementFacts& facts);

}  // namespace mw_compute::market
