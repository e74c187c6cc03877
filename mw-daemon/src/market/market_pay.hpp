#pragma once
// How the compute market meets money, trust and credit: the submitter registry's records, the
// credit check of a submission, the escrow a worker opens, funding checks, payment of a match,
// and compute booked as credit given or taken. Settlement itself is in settlement.hpp.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mw_daemon/http/router.hpp"
#include "mw_jobs/dispatch.hpp"
#include "mw_jobs/market_decisions.hpp"
#include "mw_core/config.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/protocol.hpp"
#include "mw_pay/payment.hpp"
#include "mw_pay/payment_backend.hpp"

namespace marrowfen::api {
struct AppState;
}

namespace marrowfen::dispatch {

// Submitters, as this node rates them as a worker; each record is saved at once.
bool submitter_allowed(const api::AppState& s, const mw_core::PeerId& submitter);
void record_submitted(api::AppState& s, const mw_core::PeerId& submitter);
void record_junk(api::AppState& s, const mw_core::PeerId& submitter);
void record_runnable(api::AppState& s, const mw_core::PeerId& submitter);

// The chain this node pays or is paid a job on with money: one it has a backend for (Solana
// aside); none for mutual credit. Both ends book credit only for jobs settled on credit.
std::optional<mw_compute::payment::ChainType> money_chain(const api::AppState& s, const std::string& chain);

// What a submitter's confirmation of a match vouches for about its payment. "settlement" is the
// chain text the job is paid on, or "credit"; the escrow facts come once the escrow stands.
inline constexpr std::string_view kCreditSettlement = mw_compute::market::kCreditSettlement;
namespace fact {
inline constexpr const char* kSettlement = "settlement";
inline constexpr const char* kEscrowId = "escrow_id";
inline constexpr const char* kEscrowAmount = "escrow_amount";
inline constexpr const char* kEscrowChain = "escrow_chain";
inline constexpr const char* kEscrowStatus = "escrow_status";
inline constexpr const char* kUnit = "unit";
inline constexpr const char* kInvoicePaid = "invoice_paid";
}  // namespace fact
// The payment facts of the job's match with `worker`, as this submitter knows them.
std::map<std::string, std::string> payment_facts(const api::AppState& s, const mw_compute::job::ComputeJob& job,
                                                 const mw_core::PeerId& worker);

// A submission may be served: a backend for its chain, or mutual credit left for the submitter.
bool may_serve(const api::AppState& s, const mw_core::PeerId& submitter, const std::string& chain,
               uint64_t allowance_secs);
// The worker's escrow for a Lightning job, opened on the backend but not yet recorded: the
// route records its channel under the same lock as the job, so that no worker pass ever finds
// the paid job without it (and runs it as unpaid). None without an escrow.
struct WorkerEscrow {
    mw_compute::payment::PaymentChannel channel;
    mw_compute::payment::EscrowInfo escrow;
};
// Gives the backend's failure as "could not open payment channel for job {}: {}".
api::Task<std::expected<std::optional<WorkerEscrow>, std::string>> open_worker_channel(api::SharedState state,
                                                           mw_core::protocol::JobSubmissionMessage msg,
                                                           mw_core::PeerId own);
// Records the escrow's channel as funded; the caller holds the write lock.
void record_worker_channel(api::AppState& s, WorkerEscrow escrow);
// The configured wallet for the job's chain, or none.
std::optional<std::string> worker_wallet(const mw_core::config::ComputeConfig& compute, const std::string& chain);

// Worker side, before a foreign job paid over an EVM network runs: its submitter, asked again,
// must vouch that the escrow paying this worker stands (the channel is then recorded here). Wait
// while it is being opened; give up once the job has waited `kEscrowWaitSecs`; drop a job the
// submitter no longer wants. Run for every other job.
inline constexpr int64_t kEscrowWaitSecs = 600;
enum class EscrowWait : uint8_t { Run, Wait, Drop, GiveUp };
struct EscrowCheck {
    EscrowWait what = EscrowWait::Run;
    std::string reason;
};
api::Task<EscrowCheck> check_submitter_escrow(api::SharedState state, std::string job_id);
// Once the submitter took the result: asks it after the escrow until it says released or
// refunded, and records that on this worker's channel. Nothing for a job without such a channel.
api::Task<void> follow_submitter_escrow(api::SharedState state, std::string job_id);

// Worker side: whether a claimed job's escrow is paid; drops foreign jobs left unpaid for a day.
api::Task<bool> job_is_funded(api::SharedState state, std::string job_id);
api::Task<void> sweep_unpaid_foreign_jobs(api::SharedState state);
// A foreign job that ran unpaid books its run time as credit given to its submitter.
void book_given_if_unpaid(api::AppState& s, const mw_compute::job::ComputeJob& job, uint64_t execution_ms);

// Submitter side: pays, escrows or leaves to credit the work of an accepted offer. `offered_at` is
// the settlement mark (settlement.hpp) taken before the offer went out: the worker's result may
// settle the job before its escrow stands. Fails with the text when a payment or escrow was tried
// and failed: the worker then waits for money that never comes.
api::Task<std::expected<void, std::string>> pay_for_match(api::SharedState state, mw_compute::job::ComputeJob job,
                                                          mw_core::PeerId worker,
                                                          std::optional<std::string> payment_details,
                                                          std::optional<std::string> worker_wallet, uint64_t offered_at);
// A match whose payment failed: the job fails with the reason (while it still waits for that
// worker), the worker is told to drop it, which cancels its invoice, and its channels are refunded.
api::Task<void> fail_unpaid_match(api::SharedState state, std::string job_id, mw_core::PeerId worker, std::string reason);
// Asks the Lightning backend after the payments still in flight; a failed one fails its match.
api::Task<void> check_payments_in_flight(api::SharedState state);
// Books a worker's run time as credit taken unless the job was paid.
api::Task<void> record_taken_if_unpaid(api::SharedState state, std::string job_id, mw_core::PeerId worker,
                                       uint64_t execution_ms);

// Tells each cancelled sibling's worker ("matrix fail-fast") and refunds the sibling's channels.
api::Task<void> settle_cancelled_siblings(api::SharedState state, std::vector<mw_compute::dispatch::CancelEntry> siblings);

}  // namespace marrowfen::dispatch
