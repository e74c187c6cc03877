#pragma once
// How the compute market meets money, trust and credit: the submitter registry's records, the
// credit check of a submission, the escrow a worker opens, funding checks, payment of a match,
// and compute booked as credit given or taken. Settlement itself is in settlement.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mw_daemon/http/router.hpp"
#include "mw_jobs/dispatch.hpp"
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
api::Task<std::optional<WorkerEscrow>> open_worker_channel(api::SharedState state,
                                                           mw_core::protocol::JobSubmissionMessage msg,
                                                           mw_core::PeerId own);
// Records the escrow's channel as funded; the caller holds the write lock.
void record_worker_channel(api::AppState& s, WorkerEscrow escrow);
// The configured wallet for the job's chain, or none.
std::optional<std::string> worker_wallet(const mw_core::config::ComputeConfig& compute, const std::string& chain);

// Worker side: whether a claimed job's escrow is paid; drops foreign jobs left unpaid for a day.
api::Task<bool> job_is_funded(api::SharedState state, std::string job_id);
api::Task<void> sweep_unpaid_foreign_jobs(api::SharedState state);
// A foreign job that ran unpaid books its run time as credit given to its submitter.
void book_given_if_unpaid(api::AppState& s, const mw_compute::job::ComputeJob& job, uint64_t execution_ms);

// Submitter side: pays, escrows or leaves to credit the work of an accepted offer. `offered_at` is
// the settlement mark (settlement.hpp) taken before the offer went out: the worker's result may
// settle the job before its escrow stands. Gives the failure when a payment or escrow was tried
// and failed: the worker then waits for money that never comes.
api::Task<std::optional<std::string>> pay_for_match(api::SharedState state, mw_compute::job::ComputeJob job,
                                                    mw_core::PeerId worker, std::optional<std::string> payment_details,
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
