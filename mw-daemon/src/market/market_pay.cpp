// Money, trust and credit around a match: submitter records, credit checks, the worker's escrow,
// payment of a match, and compute booked as credit.
#include "market/market_pay.hpp"
#include "market/foreign_jobs.hpp"

#include <charconv>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "fetch/peer_client.hpp"
#include "market/market.hpp"
#include "market/settlement.hpp"
#include "services/peer_book.hpp"
#include "node/workflow_start.hpp"
#include "market/compute_jobs.hpp"
#include "market/payments.hpp"
#include "services/state.hpp"
#include "mw_jobs/worker.hpp"
#include "mw_core/failure.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_pay/chain.hpp"
#include "services/offload.hpp"

namespace marrowfen::dispatch {

namespace {

namespace fs = std::filesystem;
using mw_compute::payment::ChainType;
using mw_compute::payment::PaymentBackend;

constexpr std::string_view kPayTarget = "marrowfen::dispatch";
// One day. The sweep skips ages up to and including this number, so a job of 86400 whole seconds
// is left alone and one of 86401 is looked at.
constexpr int64_t kUnpaidForeignJobSecs = 86400;

// A backend call's end: its value, or the backend's error or the text of what it threw, which
// read differently in the log.
enum class CallFailure : uint8_t { Failed, Panicked };
// T is what the caller gets back on success. A backend call that yields nothing is run with
// std::monostate as T, since an empty value still has to be returned.
template <class T>
using Called = std::expected<T, mw_core::Failure<CallFailure>>;

// Runs `call(backend)` on the payment pool, never under the state lock.
template <class T, class F>
api::Task<Called<T>> on_payment_pool(std::shared_ptr<boost::asio::thread_pool> pool, F call) {
    // The lambda owns the moved call, and with it the shared pointer to the backend that callers
    // capture, so both live as long as the work does on the pool. The cancel flag has no name
    // because it is not looked at: a backend call that has begun runs to its end.
    auto work = [call = std::move(call)](const api::CancelFlag&) -> Called<T> {
        try {
            auto r = call();
            if (!r) return mw_core::fail(CallFailure::Failed, std::move(r.error()));
            // A backend result without a value cannot be dereferenced, so this branch builds an
            // empty T instead. The choice is made at compile time, otherwise the other branch
            // would not compile for such results.
            if constexpr (std::is_void_v<typename decltype(r)::value_type>)
                return Called<T>(T{});
            else
                return Called<T>(std::move(*r));
        } catch (const std::exception& e) {
            // Exceptions become ordinary values here, so callers handle an error and a throw with
            // one check and look at the code only to word the log line.
            return mw_core::fail(CallFailure::Panicked, std::string(e.what()));
        } catch (...) {
            return mw_core::fail(CallFailure::Panicked, std::string("unknown exception"));
        }
    };
    // Made before it is awaited: GCC 12 mishandles temporaries inside a co_await expression.
    auto task = api::offload(*pool, std::move(work));
    co_return co_await std::move(task);
}

// Copies of the shared pointers, taken under the lock and used after it is released, so a slow
// backend call neither blocks the state nor loses its backend. A null backend means there is none
// for the chain, which callers must test before calling.
struct Backend {
    std::shared_ptr<PaymentBackend> backend;
    std::shared_ptr<boost::asio::thread_pool> pool;
};

// The read lock lasts only for the two copies and ends when this returns.
api::Task<Backend> backend_of(const api::SharedState& state, const ChainType& chain) {
    auto g = co_await state->read();
    co_return Backend{g->payments->backend_for(chain), g->payment_work};
}

// Whether the escrow is known to be unpaid (false), paid or unknowable (true), or the check
// failed (none, with the reason logged by the caller).
api::Task<Called<std::optional<bool>>> escrow_funded(const Backend& b, std::string escrow_id) {
    auto backend = b.backend;
    auto call = [backend, escrow_id = std::move(escrow_id)] { return backend->escrow_funded(escrow_id); };
    auto task = on_payment_pool<std::optional<bool>>(b.pool, std::move(call));
    co_return co_await std::move(task);
}

}  // namespace

bool submitter_allowed(const api::AppState& s, const mw_core::PeerId& submitter) {
    return s.submitters->is_allowed(submitter);
}

// This and the two recorders below take no lock themselves, so the caller must already hold the
// state for writing. Each change is handed to persist_trust at once.
void record_submitted(api::AppState& s, const mw_core::PeerId& submitter) {
    s.submitters->record_submitted(submitter);
    api::persist_trust(s);
}

void record_junk(api::AppState& s, const mw_core::PeerId& submitter) {
    s.submitters->record_junk(submitter);
    api::persist_trust(s);
}

void record_runnable(api::AppState& s, const mw_core::PeerId& submitter) {
    s.submitters->record_runnable(submitter);
    api::persist_trust(s);
}

// None means that no money moves here: the name does not parse, there is no backend, or the chain
// is Solana, which pay_for_match leaves to credit even when a backend exists. payment_facts and
// record_taken_if_unpaid both decide by this one test.
std::optional<ChainType> money_chain(const api::AppState& s, const std::string& chain) {
    auto parsed = ChainType::from_str(chain);
    if (!parsed || parsed->kind() == ChainType::Kind::Solana || !s.payments->backend_for(*parsed)) return std::nullopt;
    return *parsed;
}

// The settlement fact is present in every answer, the escrow facts come all together or not at
// all, and the invoice fact appears only when it is true. A worker reads the escrow facts under
// the same names in check_submitter_escrow and follow_submitter_escrow.
std::map<std::string, std::string> payment_facts(const api::AppState& s, const mw_compute::job::ComputeJob& job,
                                                 const mw_core::PeerId& worker) {
    std::map<std::string, std::string> f;
    const auto chain = money_chain(s, job.preferred_chain);
    f[fact::kSettlement] = chain ? chain->to_string() : std::string(kCreditSettlement);
    // The newest escrow paying this worker: an earlier match of the same job may have left one refunded.
    std::optional<mw_compute::payment::PaymentChannel> paying;
    // Each hit overwrites the one before, so the last channel listed wins: with a refunded escrow
    // followed by a funded one for the same worker, the funded one is reported. This relies on
    // job_channels listing the oldest first.
    for (auto& c : s.payments->job_channels(job.id))
        if (c.payee == worker && c.escrow_id) paying = std::move(c);
    if (paying) {
        f[fact::kEscrowId] = *paying->escrow_id;
        // Plain decimal digits. check_submitter_escrow accepts an amount only when the parsed
        // number prints back as the same text, so separators or padding here would make it wait in
        // vain.
        f[fact::kEscrowAmount] = std::to_string(paying->escrow_amount);
        f[fact::kEscrowChain] = paying->chain.to_string();
        // The receiving side compares this text with Funded, Released and Refunded, so the status
        // names are part of what the nodes exchange.
        f[fact::kEscrowStatus] = std::string(mw_compute::payment::payment_status_name(paying->status));
        f[fact::kUnit] = std::string(paying->chain.amount_unit());
    }
    // The mark is keyed by job and worker, so an invoice paid to an earlier worker of the same job
    // is not reported to this one.
    if (s.credit->paid_for(job.id, worker)) f[fact::kInvoicePaid] = "true";
    return f;
}

bool may_serve(const api::AppState& s, const mw_core::PeerId& submitter, const std::string& chain,
               uint64_t allowance_secs) {
    // With a backend for the chain the submitter's credit is not consulted. A name that does not
    // parse, or a chain without a backend, falls through to the credit check with the given
    // allowance.
    if (auto parsed = ChainType::from_str(chain); parsed && s.payments->backend_for(*parsed)) return true;
    return s.credit->worker_should_serve(submitter, allowance_secs);
}

api::Task<std::expected<std::optional<WorkerEscrow>, std::string>> open_worker_channel(
    api::SharedState state, mw_core::protocol::JobSubmissionMessage msg, mw_core::PeerId own) {
    using Result = std::expected<std::optional<WorkerEscrow>, std::string>;
    // There are three outcomes: an empty value when the job needs no invoice from this node, a
    // filled one to hand to record_worker_channel, or an error, on which the job must not be
    // taken. Nothing is stored in the state here.
    auto chain = ChainType::from_str(msg.preferred_chain);
    // Only on Lightning does the paid side open the escrow. On an EVM network the submitter does
    // it, in open_job_channel, and the worker merely records it later.
    if (!chain || chain->kind() != ChainType::Kind::BitcoinLightning) co_return Result(std::nullopt);
    auto b = co_await backend_of(state, *chain);
    if (!b.backend) co_return Result(std::nullopt);
    const std::string payer = msg.submitter.to_string();
    const std::string payee = own.to_string();
    auto backend = b.backend;
    const uint64_t amount = msg.max_payment_sats;
    // Everything is captured by value because the call runs on another thread, and payer and payee
    // are needed again for the channel below.
    auto call = [backend, amount, payer, payee] { return backend->create_escrow(amount, payer, payee); };
    auto task = on_payment_pool<mw_compute::payment::EscrowInfo>(b.pool, std::move(call));
    auto escrow = co_await std::move(task);
    if (!escrow) {
        // Taken without its invoice, the job would run unpaid while its submitter pays nothing.
        const std::string why = escrow.error().message;
        mw_core::log::warn(kPayTarget, "could not open payment channel for job {}: {}", mw_core::sanitize_log(msg.job_id),
                           mw_core::sanitize_log(why));
        co_return Result(std::unexpect, fmt::format("could not open payment channel for job {}: {}", msg.job_id,
                                                    mw_core::sanitize_log(why)));
    }
    auto channel = mw_compute::payment::PaymentChannel::create(msg.job_id, msg.submitter, own, *chain, amount, payer, payee);
    co_return Result(WorkerEscrow{std::move(channel), std::move(*escrow)});
}

// Kept apart from opening because the backend call is awaited without a lock, while this step
// needs the state held for writing. It consumes the channel.
void record_worker_channel(api::AppState& s, WorkerEscrow escrow) {
    s.payments->insert_funded(std::move(escrow.channel), escrow.escrow);
}

std::optional<std::string> worker_wallet(const mw_core::config::ComputeConfig& compute, const std::string& chain) {
    auto parsed = ChainType::from_str(chain);
    if (!parsed) return std::nullopt;
    // The chain's own name is tried first, so if both "eth-base" and "base" are configured, the
    // address under "eth-base" is used whichever spelling was asked for.
    if (auto it = compute.wallets.find(parsed->to_string()); it != compute.wallets.end()) return it->second;
    // Files written before wallets were stored under the chain's own name may hold another
    // spelling of it ("base" for "eth-base").
    for (const auto& [key, address] : compute.wallets)
        if (auto k = ChainType::from_str(key); k && *k == *parsed) return address;
    return std::nullopt;
}

// True lets the job go ahead, false only defers it. The lock covers the lookup, and the backend is
// asked after its release.
api::Task<bool> job_is_funded(api::SharedState state, std::string job_id) {
    std::optional<mw_compute::payment::SettleInfo> info;
    Backend b;
    {
        auto g = co_await state->read();
        info = g->payments->settle_info(job_id);
        // Without settlement information there is no payment to wait for, so a job on credit is
        // not held back.
        if (!info) co_return true;
        b = Backend{g->payments->backend_for(info->chain), g->payment_work};
    }
    // With no backend or no escrow id nobody can be asked, and holding the job would hold it for
    // ever.
    if (!b.backend || info->escrow_id.empty()) co_return true;
    auto funded = co_await escrow_funded(b, info->escrow_id);
    if (!funded) {
        const auto why = mw_core::sanitize_log(funded.error().message);
        if (funded.error().code == CallFailure::Panicked)
            mw_core::log::warn(kPayTarget, "deferring job {}: funding check panicked: {}", job_id, why);
        else
            mw_core::log::warn(kPayTarget, "deferring job {}: funding check failed: {}", job_id, why);
        // A failed check counts as not funded for now, so the job waits for a later check. This
        // differs from a backend that answers but cannot tell, which lets the job run below.
        co_return false;
    }
    // The inner value is empty when the backend cannot know whether the escrow was paid. That
    // reads as funded, and only a plain false defers the job.
    co_return funded->value_or(true);
}

api::Task<void> sweep_unpaid_foreign_jobs(api::SharedState state) {
    struct Candidate {
        std::string job_id;
        mw_compute::payment::SettleInfo info;
    };
    // Candidates are copied under the read lock and checked after its release, since each check
    // may be a slow backend call.
    std::vector<Candidate> candidates;
    {
        auto g = co_await state->read();
        const auto now = mw_core::time::UtcTime::now();
        for (const auto* j : g->compute_jobs->list()) {
            // Only jobs taken from other nodes that have not started are considered. This node's
            // own pending jobs stay, however old they are.
            if (!j->status.is(mw_compute::job::JobStatus::Kind::Pending) || !g->foreign_repos->contains(j->id)) continue;
            if (mw_compute::dispatch::whole_seconds(j->created_at, now) <= kUnpaidForeignJobSecs) continue;
            // A job without settlement information has no invoice that could be unpaid, so it is
            // passed over.
            if (auto info = g->payments->settle_info(j->id)) candidates.push_back({j->id, std::move(*info)});
        }
    }
    for (auto& c : candidates) {
        auto b = co_await backend_of(state, c.info.chain);
        if (!b.backend) continue;
        auto funded = co_await escrow_funded(b, c.info.escrow_id);
        // A job is dropped only on a definite "not paid". A failed check, an answer of unknown and
        // a paid escrow all keep it, and the next sweep looks again.
        if (!funded || !funded->has_value() || **funded) continue;
        mw_core::log::warn(kPayTarget, "dropping unpaid foreign job {} (invoice never paid)", c.job_id);
        // The payment is settled as unsuccessful first, while the job is still there, and the job
        // is dropped after that.
        auto refund = settle_job_payment(state, c.job_id, false);
        co_await std::move(refund);
        co_await dispatch::drop_foreign_job(state, c.job_id);
    }
}

void book_given_if_unpaid(api::AppState& s, const mw_compute::job::ComputeJob& job, uint64_t execution_ms) {
    // A job with a payment channel is not booked as credit, and neither is a job this node
    // submitted to itself, as nobody would owe for it.
    if (s.payments->for_job(job.id) || job.submitter == s.identity.peer_id()) return;
    // A job paid with money is never also credit; the submitter books it the same way.
    if (const auto* f = s.foreign_repos->find(job.id)) {
        // For a foreign job the chain recorded when it was taken decides, not the backends
        // configured now. An empty name means credit, and a filled one means money, even if that
        // money never came.
        if (f->paid_on.empty()) api::book_compute_given(s, job.id, job.submitter, execution_ms);
        return;
    }
    // Without a foreign record the preferred chain has to decide: a chain with a backend counts as
    // money, all else as credit.
    if (auto chain = ChainType::from_str(job.preferred_chain); chain && s.payments->backend_for(*chain)) return;
    api::book_compute_given(s, job.id, job.submitter, execution_ms);
}

namespace {

// A match's payment: done or left to credit, or the failure's text.
using Paid = std::expected<void, std::string>;

// Opens and records a job's channel; nothing without a backend. Fails with the text of the
// backend's error or panic when it could not open the escrow.
api::Task<Paid> open_job_channel(api::SharedState state, std::string job_id, mw_core::PeerId payer,
                                 mw_core::PeerId payee, ChainType chain, uint64_t amount, std::string payer_text,
                                 std::string payee_text, uint64_t mark) {
    auto b = co_await backend_of(state, chain);
    // No backend is a success with nothing opened, so the caller does not fail the match over it.
    if (!b.backend) co_return Paid{};
    auto backend = b.backend;
    // The two texts are copied, not moved, because the channel built after the call needs them
    // again.
    auto call = [backend, amount, payer_text, payee_text] { return backend->create_escrow(amount, payer_text, payee_text); };
    auto task = on_payment_pool<mw_compute::payment::EscrowInfo>(b.pool, std::move(call));
    auto escrow = co_await std::move(task);
    if (!escrow) {
        const auto shown = mw_core::sanitize_log(escrow.error().message);
        const std::string why = escrow.error().code == CallFailure::Panicked
                                    ? fmt::format("channel-open task for job {} panicked: {}", job_id, shown)
                                    : fmt::format("could not open payment channel for job {}: {}", job_id, shown);
        mw_core::log::warn(kPayTarget, "{}", why);
        co_return std::unexpected(why);
    }
    // The record is made only once the backend has opened the escrow, so a failed opening leaves
    // no channel behind in the state.
    auto channel = mw_compute::payment::PaymentChannel::create(job_id, payer, payee, chain, amount, std::move(payer_text),
                                                               std::move(payee_text));
    std::string channel_id;
    {
        // The write lock ends with this block, before settle_late_channel is awaited with the same
        // state. The mark passed to it is the offered_at that pay_for_match was given.
        auto g = co_await state->write();
        channel_id = g->payments->insert_funded(std::move(channel), *escrow);
    }
    // A fast worker's result, or a cancel, may have come while the escrow was being opened: the
    // job's settlement then found no channel, and this one must not stay funded for ever.
    auto late = settle_late_channel(state, job_id, std::move(channel_id), mark);
    co_await std::move(late);
    co_return Paid{};
}

}  // namespace

api::Task<std::expected<void, std::string>> pay_for_match(api::SharedState state, mw_compute::job::ComputeJob job,
                                                         mw_core::PeerId worker,
                                                         std::optional<std::string> payment_details,
                                                         std::optional<std::string> wallet, uint64_t offered_at) {
    // "credit" is the node's own default, no chain to pay on.
    if (job.preferred_chain == "credit") {
        mw_core::log::info(kPayTarget, "job {} runs on mutual credit (credit preferred)", job.id);
        co_return Paid{};
    }
    auto chain = ChainType::from_str(job.preferred_chain);
    // An unknown name is not an error: the match stands and nothing is paid on a chain.
    if (!chain) {
        mw_core::log::warn(kPayTarget, "job {} has unknown chain '{}'", job.id, mw_core::sanitize_log(job.preferred_chain));
        co_return Paid{};
    }
    auto b = co_await backend_of(state, *chain);
    if (!b.backend) {
        mw_core::log::info(kPayTarget, "job {} runs on mutual credit (no {} backend)", job.id, chain->to_string());
        co_return Paid{};
    }
    switch (chain->kind()) {
        case ChainType::Kind::Solana:
            mw_core::log::info(kPayTarget, "job {} runs on mutual credit (solana unsupported)", job.id);
            co_return Paid{};
        case ChainType::Kind::BitcoinLightning: {
            // On Lightning the worker's invoice is the only way to pay it, so without one the
            // match stands unpaid.
            if (!payment_details) {
                mw_core::log::info(kPayTarget, "job {} runs on mutual credit (worker sent no invoice)", job.id);
                co_return Paid{};
            }
            auto backend = b.backend;
            const uint64_t amount = job.max_payment_sats;
            auto call = [backend, request = *payment_details, amount] { return backend->pay_invoice(request, amount); };
            auto task = on_payment_pool<std::monostate>(b.pool, std::move(call));
            auto paid = co_await std::move(task);
            if (!paid) {
                const auto shown = mw_core::sanitize_log(paid.error().message);
                const std::string why = paid.error().code == CallFailure::Panicked
                                            ? fmt::format("payment task for job {} panicked: {}", job.id, shown)
                                            : fmt::format("could not pay for job {}: {}", job.id, shown);
                mw_core::log::warn(kPayTarget, "{}", why);
                // Nothing has been marked as paid at this point, so the caller can fail the match
                // without a mark to take back.
                co_return std::unexpected(why);
            }
            mw_core::log::info(kPayTarget, "paid worker invoice for job {}", job.id);
            auto g = co_await state->write();
            // Marked as soon as the node has taken the payment, though it may still fail later.
            // The entry in paying lets check_payments_in_flight find that out, and
            // fail_unpaid_match then removes the mark.
            g->credit->mark_paid(job.id, worker);
            api::persist_credit(*g);
            // One entry per job: a new match of the same job replaces the watch on the earlier
            // worker's payment.
            g->offer_rounds.paying.insert_or_assign(job.id, api::OfferRounds::PaymentInFlight{worker, *payment_details});
            // The mark that a run was paid for must outlive a crash, or it would be booked as credit.
            auto files = g->files;
            // The file handle is copied out first, because the guard must not be used after its
            // release, and the wait for the disk must not hold up the whole state.
            g.release();
            co_await api::state_files_written(std::move(files));
            co_return Paid{};
        }
        case ChainType::Kind::EthereumL2: {
            std::optional<std::string> from;
            {
                auto g = co_await state->read();
                // Network names are parsed before they are compared, so another spelling of the
                // same chain in the configuration still matches. The first matching entry supplies
                // the paying address.
                for (const auto& e : g->config.payments.evm)
                    if (auto n = ChainType::from_str(e.network); n && *n == *chain) {
                        from = e.from_address;
                        break;
                    }
            }
            if (!wallet || !from) {
                mw_core::log::warn(kPayTarget, "job {} has no EVM wallet route; runs unpaid", job.id);
                // The worker waits for an escrow that never comes: the match fails at once instead.
                co_return std::unexpected(fmt::format("job {} has no EVM wallet route", job.id));
            }
            // The amount in the chain's own unit wins if the job gives one. With units 5000 and
            // sats 200 the escrow is for 5000, and without units it is for 200.
            const uint64_t amount = job.max_payment_units.value_or(job.max_payment_sats);
            auto open = open_job_channel(state, job.id, job.submitter, worker, *chain, amount, std::move(*from),
                                         std::move(*wallet), offered_at);
            co_return co_await std::move(open);
        }
    }
    co_return Paid{};
}

namespace {

// The job still waits for this worker: its first run, or its second (verification) run.
bool waits_for(const mw_compute::job::ComputeJob& j, const mw_core::PeerId& worker) {
    // Once a job is being verified only the second worker counts: with A for the first run and B
    // for the second, this is true for B and false for A.
    if (const auto* m = j.status.get<mw_compute::job::status::Matched>()) return m->worker == worker;
    if (const auto* v = j.status.get<mw_compute::job::status::Verifying>())
        return v->second_worker && *v->second_worker == worker;
    return false;
}

}  // namespace

api::Task<void> fail_unpaid_match(api::SharedState state, std::string job_id, mw_core::PeerId worker, std::string reason) {
    std::vector<mw_compute::dispatch::CancelEntry> siblings;
    bool failed = false;
    {
        auto g = co_await state->write();
        // Taken off the watch list before the checks below, so the entry goes even when there is
        // nothing left to fail.
        g->offer_rounds.paying.erase(job_id);
        auto* job = g->compute_jobs->get_mut(job_id);
        // The payment was checked without the lock, so the job may have finished or moved on
        // since. Nothing is cancelled or refunded then, and a second call for the same failure
        // ends here too.
        if (!job || !waits_for(*job, worker)) co_return;
        if (g->credit->paid_for(job_id, worker)) {
            // Left in place, the mark would make payment_facts report the invoice as paid and keep
            // the run from being booked as credit.
            g->credit->unmark_paid(job_id, worker);
            api::persist_credit(*g);
        }
        if (auto* v = job->status.get<mw_compute::job::status::Verifying>()) {
            // The first run stands; another worker is found for the second.
            v->second_worker.reset();
        } else {
            // The job fails together with the siblings that fail-fast cancels. They are only
            // collected here, because telling their workers and settling them needs the network
            // and the lock released.
            siblings = mw_compute::dispatch::fail_job_fail_fast(*g->compute_jobs, job_id, reason);
            (void)mw_compute::dispatch::unblock_ready_jobs(*g->compute_jobs, *g->job_results);
            failed = true;
        }
    }
    mw_core::log::warn(kPayTarget, "job {}: payment to worker failed ({}); the worker is told to drop it", job_id,
                       mw_core::sanitize_log(reason));
    // Whether the worker could be reached is ignored, as the match is already undone in the state
    // and the refund must follow either way.
    auto told = send_cancel_to_worker(state, job_id, worker, "payment failed");
    (void)co_await std::move(told);
    // Asked for by worker as well as job, because one job can have channels to several workers.
    auto refund = refund_channel_for_payee(state, job_id, worker);
    co_await std::move(refund);
    // After a failed second run the job itself goes on, so no workflow is triggered and there are
    // no siblings to settle.
    if (!failed) co_return;
    auto follow = api::fire_workflow_run_triggers(state, job_id);
    co_await std::move(follow);
    auto cancelled = settle_cancelled_siblings(state, std::move(siblings));
    co_await std::move(cancelled);
}

api::Task<void> check_payments_in_flight(api::SharedState state) {
    std::vector<std::pair<std::string, api::OfferRounds::PaymentInFlight>> watched;
    Backend b;
    {
        // A write lock, since stale entries are removed before the rest is copied.
        auto g = co_await state->write();
        auto& paying = g->offer_rounds.paying;
        // A job that no longer waits for its worker has its result or went elsewhere.
        std::erase_if(paying, [&](const auto& e) {
            const auto* j = g->compute_jobs->get(e.first);
            return !j || !waits_for(*j, e.second.worker);
        });
        if (paying.empty()) co_return;
        // The loop works on a copy: fail_unpaid_match erases from paying while the loop runs, and
        // no lock is held across the backend calls.
        watched.assign(paying.begin(), paying.end());
        // One Lightning backend serves the whole list because only the Lightning branch of
        // pay_for_match adds to it.
        b = Backend{g->payments->backend_for(ChainType::lightning()), g->payment_work};
    }
    // The entries stay in the list, so they are asked about once a backend is there again.
    if (!b.backend) co_return;
    for (auto& [job_id, p] : watched) {
        auto backend = b.backend;
        auto call = [backend, request = p.payment_request] { return backend->payment_failure(request); };
        auto task = on_payment_pool<std::optional<std::string>>(b.pool, std::move(call));
        auto asked = co_await std::move(task);
        // The node could not be asked: the next pass asks again.
        if (!asked || !*asked) continue;
        mw_core::log::warn(kPayTarget, "payment for job {} failed after the node took it: {}", job_id,
                           mw_core::sanitize_log(**asked));
        // The copied entry may be out of date by now. fail_unpaid_match tests again, under the
        // write lock, whether the job still waits for this worker.
        auto fail = fail_unpaid_match(state, job_id, p.worker,
                                      fmt::format("payment for job {} failed after the node took it: {}", job_id,
                                                  mw_core::sanitize_log(**asked)));
        co_await std::move(fail);
    }
}

api::Task<void> record_taken_if_unpaid(api::SharedState state, std::string job_id, mw_core::PeerId worker,
                                       uint64_t execution_ms) {
    // The submitter's counterpart of book_given_if_unpaid. The lock is held from the check to the
    // booking, so no payment mark can slip in between.
    auto g = co_await state->write();
    // Paid with money: never also booked as credit, whatever came of the payment.
    if (const auto* job = g->compute_jobs->get(job_id); job && money_chain(*g, job->preferred_chain)) co_return;
    const auto* channel = g->payments->for_job(job_id);
    // Only a released channel counts as paid. One that is still funded or was refunded does not,
    // and a Lightning payment shows up through the paid mark instead.
    const bool paid = (channel && channel->status == mw_compute::payment::PaymentStatus::Released) ||
                      g->credit->paid_for(job_id, worker);
    if (paid) co_return;
    api::book_compute_taken(*g, job_id, worker, execution_ms);
    // On disk before the result is answered; written outside the lock.
    auto files = g->files;
    g.release();
    co_await api::state_files_written(std::move(files));
}

api::Task<void> settle_cancelled_siblings(api::SharedState state, std::vector<mw_compute::dispatch::CancelEntry> siblings) {
    for (auto& s : siblings) {
        // A sibling that was never matched has no worker to tell, but its payment is still settled
        // as unsuccessful below.
        if (s.had_worker) {
            auto told = send_cancel_to_worker(state, s.job_id, s.worker, "matrix fail-fast");
            (void)co_await std::move(told);
        }
        auto refund = settle_job_payment_for_worker(state, s.job_id, false, std::nullopt);
        co_await std::move(refund);
    }
}

namespace {

// The worker's record of an escrow its submitter holds for it: a job's channel on an EVM network
// that pays this node and is paid by another.
bool payees_record(const mw_compute::payment::PaymentChannel& c, const mw_core::PeerId& own) {
    // The payer test leaves out jobs this node gave to itself, and the escrow id test lets callers
    // use the id of a matching record without checking it again.
    return c.chain.kind() == ChainType::Kind::EthereumL2 && c.payee == own && c.payer != own && c.escrow_id;
}

// What a request to the submitter needs, copied under the lock because the request runs without
// it. The identity is filled by asking_of every time, while base and token may be missing and must
// be tested.
struct Asking {
    std::optional<std::string> base;
    std::optional<std::string> token;
    std::optional<mw_core::Identity> identity;
};

Asking asking_of(const api::AppState& s, const mw_core::PeerId& submitter) {
    Asking a;
    a.base = fetch::peer_http_base(s.peers->known_peers, submitter);
    // An empty token in the configuration is treated as none, so no request is sent with a blank
    // one.
    if (s.config.cluster_token && !s.config.cluster_token->empty()) a.token = *s.config.cluster_token;
    a.identity = s.identity;
    return a;
}

std::optional<std::string> fact_of(const mw_core::protocol::MatchConfirmation& c, const char* name) {
    auto it = c.facts.find(name);
    if (it == c.facts.end()) return std::nullopt;
    return it->second;
}

}  // namespace

api::Task<EscrowCheck> check_submitter_escrow(api::SharedState state, std::string job_id) {
    std::optional<ChainType> chain;
    mw_core::PeerId submitter;
    mw_core::time::UtcTime created_at;
    Asking asking;
    {
        auto g = co_await state->read();
        const auto* repo = g->foreign_repos->find(job_id);
        const auto* job = g->compute_jobs->get(job_id);
        // A default EscrowCheck lets the job go on. It is returned here for jobs that are not
        // foreign, are gone, or are paid with credit, as none of them has an escrow to wait for.
        if (!repo || !job || repo->paid_on.empty()) co_return EscrowCheck{};
        auto paid_on = ChainType::from_str(repo->paid_on);
        if (!paid_on || paid_on->kind() != ChainType::Kind::EthereumL2) co_return EscrowCheck{};
        const auto own = g->identity.peer_id();
        // An escrow confirmed earlier is already on record, so repeated checks of the same job do
        // not ask the submitter again.
        for (const auto& c : g->payments->job_channels(job_id))
            if (payees_record(c, own) && c.chain == *paid_on && c.status == mw_compute::payment::PaymentStatus::Funded)
                co_return EscrowCheck{};
        chain = *paid_on;
        submitter = repo->submitter;
        created_at = job->created_at;
        asking = asking_of(*g, submitter);
    }
    // The wait is counted from the job's creation, not from the first question, so it does not
    // start over with each check.
    const int64_t waited = mw_compute::dispatch::whole_seconds(created_at, mw_core::time::UtcTime::now());
    auto not_yet = [&](std::string why) {
        // Every obstacle goes through this one limit, so an unreachable submitter, a missing token
        // or an unfunded escrow cannot keep the job waiting without end.
        if (waited > kEscrowWaitSecs)
            return EscrowCheck{EscrowWait::GiveUp,
                               fmt::format("escrow not confirmed by the submitter within {} s: {}", kEscrowWaitSecs, why)};
        return EscrowCheck{EscrowWait::Wait, "escrow not yet confirmed by the submitter: " + why};
    };
    if (!asking.base) co_return not_yet("submitter unreachable");
    if (!asking.token) co_return not_yet("no cluster token");
    auto ask = confirm_with_submitter(*asking.base, *asking.token, *asking.identity, submitter, job_id);
    auto confirmed = co_await std::move(ask);
    if (!confirmed) co_return not_yet(confirmed.error());
    // A job the submitter no longer wants is dropped at once, whatever the wait so far. The reason
    // comes from another node, so it is cut to 200 bytes and sanitized.
    if (!confirmed->wanted)
        co_return EscrowCheck{EscrowWait::Drop, mw_core::sanitize_log(confirmed->reason.substr(0, 200))};
    const auto id = fact_of(*confirmed, fact::kEscrowId);
    const auto on = fact_of(*confirmed, fact::kEscrowChain);
    const auto amount_text = fact_of(*confirmed, fact::kEscrowAmount);
    const auto status = fact_of(*confirmed, fact::kEscrowStatus);
    uint64_t amount = 0;
    // Parsing alone would take "12abc" as 12 and "007" as 7. Printing the number again and
    // comparing refuses both, and a number too large for 64 bits fails in from_chars.
    const bool amount_ok = amount_text && !amount_text->empty() &&
                           std::from_chars(amount_text->data(), amount_text->data() + amount_text->size(), amount).ec ==
                               std::errc{} &&
                           std::to_string(amount) == *amount_text;
    if (!id || id->empty() || !on || !amount_ok || !status) co_return not_yet("no escrow yet");
    // The escrow must be on the chain the job was taken for. Both are compared as parsed chains,
    // so a different spelling does not matter.
    if (auto named = ChainType::from_str(*on); !named || *named != *chain)
        co_return not_yet("escrow on " + mw_core::sanitize_log(*on) + ", not on " + chain->to_string());
    if (*status != "Funded") co_return not_yet("escrow " + mw_core::sanitize_log(*status));
    {
        auto g = co_await state->write();
        const auto own = g->identity.peer_id();
        bool known = false;
        // The records are read again under the write lock because time has passed since the first
        // look. Matching by escrow id keeps the same escrow from being recorded twice.
        for (const auto& c : g->payments->job_channels(job_id))
            known = known || (payees_record(c, own) && c.escrow_id == *id);
        if (!known) {
            std::string wallet;
            if (g->config.compute)
                wallet = worker_wallet(*g->config.compute, chain->to_string()).value_or("");
            // The payer's address is left empty, as the submitter's answer is not read for one,
            // and the wallet is empty too if none is configured for the chain.
            auto channel = mw_compute::payment::PaymentChannel::create(job_id, submitter, own, *chain, amount, "",
                                                                       std::move(wallet));
            g->payments->insert_funded(std::move(channel), mw_compute::payment::EscrowInfo{.escrow_id = *id,
                                                                                           .payment_details = ""});
        }
    }
    mw_core::log::info(kPayTarget, "escrow {} of job {} confirmed by its submitter: {} {} on {}",
                       mw_core::sanitize_log(*id), job_id, amount, chain->amount_unit(), chain->to_string());
    co_return EscrowCheck{};
}

api::Task<void> follow_submitter_escrow(api::SharedState state, std::string job_id) {
    std::optional<mw_compute::payment::PaymentChannel> record;
    {
        auto g = co_await state->read();
        const auto own = g->identity.peer_id();
        // Only a record still marked as funded needs following. With none, as for a job on credit
        // or one already settled, there is nothing to do.
        for (auto& c : g->payments->job_channels(job_id))
            if (payees_record(c, own) && c.status == mw_compute::payment::PaymentStatus::Funded) record = std::move(c);
    }
    if (!record) co_return;
    // The submitter settles once it has the result: asked a few times, further and further apart.
    constexpr auto kGiveUpAfter = std::chrono::minutes(15);
    constexpr auto kLongestPause = std::chrono::seconds(60);
    const auto started = std::chrono::steady_clock::now();
    auto pause = std::chrono::seconds(1);
    for (;;) {
        Asking asking;
        {
            // Read afresh in each round, so a submitter whose address becomes known later can
            // still be asked.
            auto g = co_await state->read();
            asking = asking_of(*g, record->payer);
        }
        if (asking.base && asking.token) {
            auto ask = confirm_with_submitter(*asking.base, *asking.token, *asking.identity, record->payer, job_id);
            auto confirmed = co_await std::move(ask);
            // The submitter names one escrow for the job. If it is another than the one followed
            // here, its status says nothing about this record and is ignored.
            if (confirmed && fact_of(*confirmed, fact::kEscrowId) == record->escrow_id) {
                const auto status = fact_of(*confirmed, fact::kEscrowStatus).value_or("");
                if (status == "Released" || status == "Refunded") {
                    auto g = co_await state->write();
                    // The flag is true for a release and false for a refund. This updates the
                    // local record, since the escrow itself is the submitter's to settle.
                    g->payments->mark_settled(record->id, status == "Released");
                    mw_core::log::info(kPayTarget, "escrow {} of job {}: {} by its submitter",
                                       mw_core::sanitize_log(*record->escrow_id), job_id,
                                       status == "Released" ? "released" : "refunded");
                    co_return;
                }
            }
        }
        // The coming pause is counted in. Leaving out the time the requests take, the pauses of 1
        // to 32 s add up to 63 s, and 13 more of 60 s reach 843 s; another would reach 903 s, past
        // the 900 s limit, so it stops there. The record then stays marked as funded.
        if (std::chrono::steady_clock::now() - started + pause > kGiveUpAfter) {
            mw_core::log::warn(kPayTarget, "escrow {} of job {}: its submitter never said it was settled",
                               mw_core::sanitize_log(*record->escrow_id), job_id);
            co_return;
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // The pause doubles from 1 to 32 s, and the next step of 64 s is held to 60 s, where it
        // stays. The cast gives both arguments of std::min the same type.
        pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::seconds>(kLongestPause));
    }
}

}  // namespace marrowfen::dispatch
