#pragma once
// Settling a job's payment channels: each backend call runs on the payment pool with no state
// lock held; the channel is marked settled under the write lock once the backend confirms.
// Failures are logged and leave the channel as it was; the decision stays on record and is
// tried again (retry_pending_settlements).
#include <optional>
#include <string>

#include "mw_daemon/http/router.hpp"
#include "mw_core/identity.hpp"
#include "mw_pay/payment.hpp"

namespace marrowfen::api {
struct AppState;
}

namespace marrowfen::dispatch {

// Releases (release true) or refunds the channel's escrow, then marks it settled. A channel
// without escrow, already released or refunded, or being settled by another caller right now,
// is left alone.
api::Task<void> settle_one_channel(api::SharedState state, std::string job_id,
                                   mw_compute::payment::PaymentChannel channel, bool release);

// Every channel of the job, one after another: released when the job succeeded and no worker is
// given or the channel pays that worker, refunded otherwise.
api::Task<void> settle_job_payment_for_worker(api::SharedState state, std::string job_id, bool success,
                                              std::optional<mw_core::PeerId> worker);
api::Task<void> settle_job_payment(api::SharedState state, std::string job_id, bool success);

// Refunds the job's channels that pay `payee`; the others stay.
api::Task<void> refund_channel_for_payee(api::SharedState state, std::string job_id, mw_core::PeerId payee);

// Where the settlements stand now (the state's SettlementMemory): taken before an escrow is
// opened, so that the channel stored afterwards heeds only the settlements that came while it
// was being opened.
uint64_t settlement_mark(const api::AppState& s);

// For a channel stored after its job may already have been settled (an escrow opened while the
// worker ran): when the job no longer waits for the channel's payee, the channel gets what the
// job's last settlement since `mark` decided (a job gone from the store without one: a refund).
// A settlement that read the job's channels after this one was stored settles it itself; the two
// do not both call the backend.
api::Task<void> settle_late_channel(api::SharedState state, std::string job_id, std::string channel_id, uint64_t mark);

// Jobs and channels live in memory, escrows on disk: an escrow the backends read back at start
// pays for a job that is gone, and is refunded (a hold invoice cancelled, an unsent transfer
// dropped) so that nothing stays locked. An escrow whose settlement is on record (its job
// completed, or its refund was under way) is left to retry_pending_settlements. Run once at start.
api::Task<void> refund_restored_escrows(api::SharedState state);

// Tries again every recorded release or refund whose pause is over (all of them right after a
// start): through its channel while the channel is in memory, else on the escrow alone. A
// failure puts the next try off, 30 s doubling up to 10 min; the record goes once the backend
// confirms or no longer holds the escrow.
api::Task<void> retry_pending_settlements(api::SharedState state);

}  // namespace marrowfen::dispatch
