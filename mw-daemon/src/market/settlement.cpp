// Settlement of a job's channels on the payment pool, refunds of restored escrows, and the retry
// of pending settlements.
#include "market/settlement.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <set>
#include <variant>
#include <vector>

#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "market/compute_jobs.hpp"
#include "market/payments.hpp"
#include "services/pending_settlements.hpp"
#include "services/settlement_memory.hpp"
#include "services/state.hpp"
#include "mw_pay/chain.hpp"
#include "services/offload.hpp"

namespace marrowfen::dispatch {

namespace {

using mw_compute::payment::PaymentChannel;
using mw_compute::payment::PaymentStatus;

constexpr std::string_view kSettleTarget = "marrowfen::dispatch";

// A settlement's hold of a channel or escrow while its backend call is under way; `held` is
// false when another settlement has it.
struct Claim {
    std::shared_ptr<api::SettlementMemory> memory;
    std::string id;
    bool held = false;
    Claim(std::shared_ptr<api::SettlementMemory> m, std::string key)
        : memory(std::move(m)), id(std::move(key)), held(memory->claims.claim(id)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
        if (held) memory->claims.drop(id);
    }
};

// The claim of an escrow that no channel of this process holds (one from before a restart).
std::string escrow_claim(std::string_view chain, std::string_view escrow) {
    return "escrow:" + std::string(chain) + ":" + std::string(escrow);
}

// Whether the job still waits for a result or a second run from `payee`.
bool waits_for(const mw_compute::job::ComputeJob& job, const mw_core::PeerId& payee) {
    using namespace mw_compute::job::status;
    if (const auto* m = job.status.get<Matched>()) return m->worker == payee;
    if (const auto* v = job.status.get<Verifying>())
        return v->first_worker == payee || (v->second_worker && *v->second_worker == payee);
    if (const auto* r = job.status.get<Running>()) return r->worker == payee;
    return false;
}

// What the backend call ended with: settled (released or refunded), failed, or the text of what
// it threw. A failed settlement is tried again after `retry`, unless the escrow is gone.
struct Settled {
    bool release = false;
};
struct Failed {
    std::string error;
    std::chrono::seconds retry{0};
    bool gone = false;
};
struct Panicked {
    std::string what;
    std::chrono::seconds retry{0};
};
using Outcome = std::variant<Settled, Failed, Panicked>;

// One release or refund on the payment pool. The decision is on disk before the backend is
// asked, and stays there until the backend confirms it: a failure or a crash leaves it for the
// retry pass. A release once decided stays a release.
Outcome settle_on_backend(const std::shared_ptr<mw_compute::payment::PaymentBackend>& backend,
                          const std::shared_ptr<api::PendingSettlements>& pending, const std::string& chain,
                          const std::string& escrow, const std::string& job_id, bool release) {
    const bool rel = pending->begin(chain, escrow, job_id, release);
    try {
        auto r = rel ? backend->release_escrow(escrow) : backend->refund_escrow(escrow);
        if (r) {
            pending->finish(chain, escrow);
            return Settled{rel};
        }
        if (!backend->holds_escrow(escrow)) {
            pending->finish(chain, escrow);
            return Failed{std::move(r.error()), {}, true};
        }
        return Failed{std::move(r.error()), pending->failed(chain, escrow), false};
    } catch (const std::exception& e) {
        return Panicked{e.what(), pending->failed(chain, escrow)};
    } catch (...) {
        return Panicked{"unknown exception", pending->failed(chain, escrow)};
    }
}

// Runs the settlement and logs what came of it; whether it was confirmed, and how.
api::Task<std::optional<bool>> settle_escrow(api::SharedState state, std::string job_id,
                                             mw_compute::payment::ChainType chain_type, std::string escrow,
                                             bool release) {
    std::shared_ptr<mw_compute::payment::PaymentBackend> backend;
    std::shared_ptr<boost::asio::thread_pool> pool;
    std::shared_ptr<api::PendingSettlements> pending;
    {
        auto g = co_await state->read();
        backend = g->payments->backend_for(chain_type);
        pool = g->payment_work;
        pending = g->settlements;
    }
    const std::string chain = chain_type.to_string();
    if (!backend) {
        mw_core::log::warn(kSettleTarget, "cannot settle job {}: {} backend gone", mw_core::sanitize_log(job_id), chain);
        co_return std::nullopt;
    }
    auto call = [backend, pending, chain, escrow, job_id, release](const api::CancelFlag&) {
        return settle_on_backend(backend, pending, chain, escrow, job_id, release);
    };
    // Made before it is awaited: GCC 12 mishandles temporaries inside a co_await expression.
    auto task = api::offload(*pool, std::move(call));
    Outcome outcome = co_await std::move(task);
    if (auto* p = std::get_if<Panicked>(&outcome)) {
        mw_core::log::warn(kSettleTarget, "settlement task for job {} panicked: {}", mw_core::sanitize_log(job_id),
                           mw_core::sanitize_log(p->what));
        mw_core::log::info(kSettleTarget, "settlement of job {} on {} tried again in {} s", mw_core::sanitize_log(job_id),
                           chain, p->retry.count());
        co_return std::nullopt;
    }
    if (auto* f = std::get_if<Failed>(&outcome)) {
        mw_core::log::warn(kSettleTarget, "settlement for job {} on {} failed: {}", mw_core::sanitize_log(job_id), chain,
                           mw_core::sanitize_log(f->error));
        if (f->gone)
            mw_core::log::info(kSettleTarget, "escrow {} of job {} on {} is gone: nothing left to settle",
                               mw_core::sanitize_log(escrow), mw_core::sanitize_log(job_id), chain);
        else
            mw_core::log::info(kSettleTarget, "settlement of job {} on {} tried again in {} s",
                               mw_core::sanitize_log(job_id), chain, f->retry.count());
        co_return std::nullopt;
    }
    const bool rel = std::get<Settled>(outcome).release;
    if (rel != release)
        mw_core::log::info(kSettleTarget, "escrow {} of job {} on {} released, not refunded: its job completed",
                           mw_core::sanitize_log(escrow), mw_core::sanitize_log(job_id), chain);
    co_return rel;
}

}  // namespace

api::Task<void> settle_one_channel(api::SharedState state, std::string job_id, PaymentChannel channel, bool release) {
    if (!channel.escrow_id || channel.status == PaymentStatus::Released || channel.status == PaymentStatus::Refunded)
        co_return;
    std::optional<Claim> claim;
    bool payers_escrow = false;
    {
        auto g = co_await state->read();
        claim.emplace(g->settle_memory, channel.id);
        if (!claim->held) co_return;
        // Settled meanwhile by a call that finished before this one claimed the channel.
        if (const auto* now = g->payments->get(channel.id);
            now && (now->status == PaymentStatus::Released || now->status == PaymentStatus::Refunded))
            co_return;
        // An EVM escrow is held by its payer: this node's record of one paying it is settled
        // there, and only a withdrawn job is known here to bring nothing.
        const auto own = g->identity.peer_id();
        payers_escrow = channel.chain.kind() == mw_compute::payment::ChainType::Kind::EthereumL2 && channel.payer != own &&
                        channel.payee == own;
    }
    if (payers_escrow) {
        if (!release) {
            auto g = co_await state->write();
            g->payments->mark_settled(channel.id, false);
        }
        co_return;
    }
    auto settle = settle_escrow(state, std::move(job_id), channel.chain, *channel.escrow_id, release);
    auto done = co_await std::move(settle);
    if (!done) co_return;
    auto g = co_await state->write();
    g->payments->mark_settled(channel.id, *done);
}

api::Task<void> settle_job_payment_for_worker(api::SharedState state, std::string job_id, bool success,
                                              std::optional<mw_core::PeerId> worker) {
    std::vector<PaymentChannel> channels;
    {
        auto g = co_await state->read();
        // Recorded before the job's channels are read, so that a channel stored meanwhile is seen
        // by one side or the other.
        g->settle_memory->decisions.record(job_id, {.success = success, .worker = worker, .payee = std::nullopt});
        channels = g->payments->job_channels(job_id);
    }
    for (auto& c : channels) {
        const bool release = success && (!worker || c.payee == *worker);
        auto one = settle_one_channel(state, job_id, std::move(c), release);
        co_await std::move(one);
    }
}

api::Task<void> settle_job_payment(api::SharedState state, std::string job_id, bool success) {
    auto all = settle_job_payment_for_worker(std::move(state), std::move(job_id), success, std::nullopt);
    co_await std::move(all);
}

api::Task<void> refund_channel_for_payee(api::SharedState state, std::string job_id, mw_core::PeerId payee) {
    std::vector<PaymentChannel> channels;
    {
        auto g = co_await state->read();
        g->settle_memory->decisions.record(job_id, {.success = false, .worker = std::nullopt, .payee = payee});
        channels = g->payments->job_channels(job_id);
    }
    for (auto& c : channels) {
        if (c.payee != payee) continue;
        auto one = settle_one_channel(state, job_id, std::move(c), false);
        co_await std::move(one);
    }
}

uint64_t settlement_mark(const api::AppState& s) { return s.settle_memory->decisions.mark(); }

api::Task<void> settle_late_channel(api::SharedState state, std::string job_id, std::string channel_id, uint64_t mark) {
    PaymentChannel channel;
    std::optional<bool> release;
    {
        auto g = co_await state->read();
        const auto* c = g->payments->get(channel_id);
        if (!c) co_return;
        channel = *c;
        const auto* job = g->compute_jobs->get(job_id);
        if (!job) {
            // Nothing will ever settle it: released when its job completed for this payee, else refunded.
            release = g->settle_memory->decisions.for_channel(job_id, channel.payee, mark).value_or(false);
        } else if (!waits_for(*job, channel.payee)) {
            // No decision since the escrow was asked for: the settlement that ends this round of
            // the job is still to come, and it reads the job's channels after this one was stored.
            // Decisions before it belong to earlier rounds (a match that went stale).
            release = g->settle_memory->decisions.for_channel(job_id, channel.payee, mark);
        }
    }
    if (!release) co_return;
    auto one = settle_one_channel(state, std::move(job_id), std::move(channel), *release);
    co_await std::move(one);
}

api::Task<void> refund_restored_escrows(api::SharedState state) {
    struct Orphans {
        std::shared_ptr<mw_compute::payment::PaymentBackend> backend;
        std::vector<std::string> ids;
    };
    std::vector<Orphans> all;
    std::shared_ptr<boost::asio::thread_pool> pool;
    std::shared_ptr<api::PendingSettlements> pending;
    std::shared_ptr<api::SettlementMemory> memory;
    {
        auto g = co_await state->read();
        pool = g->payment_work;
        pending = g->settlements;
        memory = g->settle_memory;
        std::set<std::string, std::less<>> in_use;
        for (const auto* c : g->payments->list_channels())
            if (c->escrow_id) in_use.insert(*c->escrow_id);
        for (const auto& text : g->payments->backend_chains()) {
            auto chain = mw_compute::payment::ChainType::from_str(text);
            auto backend = chain ? g->payments->backend_for(*chain) : nullptr;
            if (!backend) continue;
            Orphans o{backend, {}};
            for (auto& id : backend->restored_escrows())
                // An escrow with a settlement on record is the retry pass's: a completed job's is
                // released, never refunded.
                if (!in_use.contains(id) && !pending->decision(text, id)) o.ids.push_back(std::move(id));
            if (!o.ids.empty()) all.push_back(std::move(o));
        }
    }
    for (auto& o : all) {
        const std::string chain = o.backend->chain_type().to_string();
        for (auto& id : o.ids) {
            // The retry pass may have taken up a refund that failed here before.
            Claim claim(memory, escrow_claim(chain, id));
            if (!claim.held) continue;
            auto backend = o.backend;
            auto call = [backend, pending, chain, id](const api::CancelFlag&) {
                return settle_on_backend(backend, pending, chain, id, "", false);
            };
            // Made before it is awaited: GCC 12 mishandles temporaries inside a co_await expression.
            auto task = api::offload(*pool, std::move(call));
            Outcome outcome = co_await std::move(task);
            if (std::holds_alternative<Settled>(outcome)) {
                mw_core::log::info(kSettleTarget, "escrow {} on {} from before the restart refunded: its job is gone",
                                   mw_core::sanitize_log(id), chain);
                continue;
            }
            const auto* f = std::get_if<Failed>(&outcome);
            const auto* p = std::get_if<Panicked>(&outcome);
            mw_core::log::warn(kSettleTarget, "escrow {} on {} from before the restart not refunded: {}",
                               mw_core::sanitize_log(id), chain, mw_core::sanitize_log(f ? f->error : p->what));
        }
    }
}

api::Task<void> retry_pending_settlements(api::SharedState state) {
    std::shared_ptr<api::PendingSettlements> pending;
    std::shared_ptr<api::SettlementMemory> memory;
    {
        auto g = co_await state->read();
        pending = g->settlements;
        memory = g->settle_memory;
    }
    for (auto& e : pending->due(static_cast<int64_t>(std::time(nullptr)))) {
        auto chain = mw_compute::payment::ChainType::from_str(e.chain);
        if (!chain) {
            pending->finish(e.chain, e.escrow_id);  // no backend can ever hold it
            continue;
        }
        std::optional<PaymentChannel> channel;
        {
            auto g = co_await state->read();
            for (const auto* c : g->payments->list_channels())
                if (c->escrow_id == e.escrow_id && c->chain.to_string() == e.chain) channel = *c;
        }
        if (channel) {
            // Still in this process: settled through its channel, which then shows it.
            if (channel->status == PaymentStatus::Released || channel->status == PaymentStatus::Refunded) {
                pending->finish(e.chain, e.escrow_id);
                continue;
            }
            auto one = settle_one_channel(state, e.job_id, std::move(*channel), e.release);
            co_await std::move(one);
            continue;
        }
        // From before a restart: only the backend's escrow is left.
        Claim claim(memory, escrow_claim(e.chain, e.escrow_id));
        if (!claim.held) continue;
        auto settle = settle_escrow(state, e.job_id, *chain, e.escrow_id, e.release);
        auto done = co_await std::move(settle);
        if (done)
            mw_core::log::info(kSettleTarget, "escrow {} of job {} on {} {} after a retry", mw_core::sanitize_log(e.escrow_id),
                               mw_core::sanitize_log(e.job_id), e.chain, *done ? "released" : "refunded");
    }
}

}  // namespace marrowfen::dispatch
