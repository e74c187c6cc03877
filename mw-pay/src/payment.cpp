/*
 * Keeps payment channels and the backends that serve their chains in memory. A channel is built by
 * create, enters the manager as funded through insert_funded, is looked up by settle_info for
 * settlement, and is closed by mark_settled. Channels sit in channels_ in insertion order, while
 * by_id_ maps each id to its position there, so the two must change together. The manager calls a
 * backend only for its chain type; escrow results are passed in by the caller.
 */
#include "mw_pay/payment.hpp"

#include <utility>

#include "mw_core/crypto.hpp"

namespace mw_compute::payment {

std::string_view payment_status_name(PaymentStatus s) {
    switch (s) {
        case PaymentStatus::Open: return "Open";
        case PaymentStatus::Funded: return "Funded";
        case PaymentStatus::Released: return "Released";
        case PaymentStatus::Disputed: return "Disputed";
        case PaymentStatus::Refunded: return "Refunded";
        case PaymentStatus::Expired: return "Expired";
    }
    // Reached only if s holds a value that matches no case above.
    return "Open";
}

// The result is not yet known to a manager and has no escrow id; insert_funded adds both.
PaymentChannel PaymentChannel::create(std::string job_id, const mw_core::PeerId& payer, const mw_core::PeerId& payee,
                                      ChainType chain, uint64_t escrow_amount, std::string payer_account,
                                      std::string payee_account) {
    PaymentChannel c;
    c.id = mw_core::crypto::uuid_v4();
    c.job_id = std::move(job_id);
    c.payer_account = std::move(payer_account);
    c.payee_account = std::move(payee_account);
    c.payer = payer;
    c.payee = payee;
    c.escrow_amount = escrow_amount;
    c.created_at = mw_core::time::UtcTime::now();
    c.status = PaymentStatus::Open;
    c.chain = chain;
    return c;
}

void PaymentManager::register_backend(std::shared_ptr<PaymentBackend> backend) {
    if (!backend) return;
    // The key is computed in its own statement because backend is moved from in the next one.
    // Registering a second backend for the same chain text replaces the first.
    auto key = backend->chain_type().to_string();
    backends_.insert_or_assign(std::move(key), std::move(backend));
}

// Returns shared ownership, so a caller's backend stays alive even if another registration
// replaces it. Null means the chain has no backend.
std::shared_ptr<PaymentBackend> PaymentManager::backend_for(const ChainType& chain) const {
    auto it = backends_.find(chain.to_string());
    return it == backends_.end() ? nullptr : it->second;
}

std::vector<std::string> PaymentManager::backend_chains() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : backends_) out.push_back(k);
    return out;
}

std::string PaymentManager::insert_funded(PaymentChannel channel, const EscrowInfo& escrow) {
    channel.escrow_id = escrow.escrow_id;
    channel.payment_details = escrow.payment_details;
    channel.status = PaymentStatus::Funded;
    // Copied before channel is moved, since the id is still needed for the index and the return
    // value.
    std::string id = channel.id;
    if (auto it = by_id_.find(id); it != by_id_.end()) {
        channels_[it->second] = std::move(channel);
    } else {
        // The size before push_back is the new element's position. With two channels stored at 0
        // and 1, a third gets 2, while inserting the first id again overwrites position 0 and
        // leaves the index untouched.
        by_id_.emplace(id, channels_.size());
        channels_.push_back(std::move(channel));
    }
    return id;
}

void PaymentManager::mark_settled(std::string_view channel_id, bool released) {
    mark_settled(channel_id, released, mw_core::time::UtcTime::now());
}

void PaymentManager::mark_settled(std::string_view channel_id, bool released, mw_core::time::UtcTime now) {
    auto it = by_id_.find(std::string(channel_id));
    // An unknown id is ignored, and the caller gets no signal.
    if (it == by_id_.end()) return;
    auto& c = channels_[it->second];
    if (released) {
        // A release pays out the whole escrow amount; a refund leaves released_amount as it was.
        c.released_amount = c.escrow_amount;
        c.status = PaymentStatus::Released;
    } else {
        c.status = PaymentStatus::Refunded;
    }
    c.settled_at = now;
}

std::optional<SettleInfo> PaymentManager::settle_info(std::string_view job_id) const {
    const auto* c = for_job(job_id);
    if (!c || !c->escrow_id) return std::nullopt;
    // Once mark_settled has run, this returns nullopt, so a caller relying on it does not settle
    // the same channel again. Disputed and Expired channels still yield their details.
    if (c->status == PaymentStatus::Released || c->status == PaymentStatus::Refunded) return std::nullopt;
    return SettleInfo{c->id, c->chain, *c->escrow_id};
}

// Linear scan; if several channels share a job, the one inserted first wins.
const PaymentChannel* PaymentManager::for_job(std::string_view job_id) const {
    for (const auto& c : channels_)
        if (c.job_id == job_id) return &c;
    return nullptr;
}

// Returns copies, which later changes in the manager do not affect, unlike the pointers from
// for_job, get and list_channels.
std::vector<PaymentChannel> PaymentManager::job_channels(std::string_view job_id) const {
    std::vector<PaymentChannel> out;
    for (const auto& c : channels_)
        if (c.job_id == job_id) out.push_back(c);
    return out;
}

// The pointer refers into channels_, so don't hold it across insert_funded, which may overwrite
// that element or grow the container.
const PaymentChannel* PaymentManager::get(std::string_view channel_id) const {
    auto it = by_id_.find(std::string(channel_id));
    return it == by_id_.end() ? nullptr : &channels_[it->second];
}

std::vector<const PaymentChannel*> PaymentManager::list_channels() const {
    std::vector<const PaymentChannel*> out;
    out.reserve(channels_.size());
    for (const auto& c : channels_) out.push_back(&c);
    return out;
}

}  // namespace mw_compute::payment
