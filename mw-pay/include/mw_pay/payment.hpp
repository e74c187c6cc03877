#pragma once
// Payment channels and the payment manager: one channel per payer, payee and job on one chain,
// and the table of backends, one per chain. The manager lives in the daemon's shared state and
// has no lock of its own: changes under the state's write lock, reads under its read lock.
// Channels are kept in memory only; each backend keeps its own escrow file.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mw_core/identity.hpp"
#include "mw_core/time.hpp"
#include "mw_pay/chain.hpp"
#include "mw_pay/payment_backend.hpp"

namespace mw_compute::payment {

enum class PaymentStatus : uint8_t { Open, Funded, Released, Disputed, Refunded, Expired };

// The variant's name as views show it: "Open", "Funded", "Released", "Disputed", "Refunded", "Expired".
std::string_view payment_status_name(PaymentStatus s);

struct PaymentChannel {
    std::string id;  // UUID v4, drawn when the channel is made
    std::string job_id;
    std::string payer_account;  // the payer as the backend knows it
    std::string payee_account;
    std::optional<std::string> escrow_id;        // none until the escrow is opened
    std::optional<std::string> payment_details;  // none until the escrow is opened
    mw_core::PeerId payer;
    mw_core::PeerId payee;
    uint64_t escrow_amount = 0;  // in the backend's unit
    uint64_t released_amount = 0;
    mw_core::time::UtcTime created_at;
    std::optional<mw_core::time::UtcTime> settled_at;
    PaymentStatus status = PaymentStatus::Open;
    ChainType chain = ChainType::lightning();

    // An Open channel with a fresh id, made now; it is in no manager yet.
    static PaymentChannel create(std::string job_id, const mw_core::PeerId& payer, const mw_core::PeerId& payee,
                                 ChainType chain, uint64_t escrow_amount, std::string payer_account,
                                 std::string payee_account);

    bool operator==(const PaymentChannel&) const = default;
};

// What settling a job's first channel needs.
struct SettleInfo {
    std::string channel_id;
    ChainType chain;
    std::string escrow_id;

    bool operator==(const SettleInfo&) const = default;
};

class PaymentManager {
public:
    PaymentManager() = default;

    // Files the backend under the text form of its chain, replacing one filed there before.
    void register_backend(std::shared_ptr<PaymentBackend> backend);
    // The backend of that chain, shared, so that the caller can release the state lock before
    // calling it; none when no backend serves the chain.
    std::shared_ptr<PaymentBackend> backend_for(const ChainType& chain) const;
    // The chain texts that have a backend, in byte order.
    std::vector<std::string> backend_chains() const;

    // Takes the escrow's id and details, marks the channel Funded and stores it under its id,
    // replacing a channel stored with that id. Gives the id.
    std::string insert_funded(PaymentChannel channel, const EscrowInfo& escrow);

    // Released: released_amount becomes escrow_amount and the status Released; otherwise the
    // status becomes Refunded. settled_at becomes now either way, also for a channel settled
    // before. An unknown id changes nothing.
    void mark_settled(std::string_view channel_id, bool released);
    void mark_settled(std::string_view channel_id, bool released, mw_core::time::UtcTime now);

    // Pointers given out below stay valid until the next insert_funded (a write-lock change).

    // Only the job's first channel counts: none when it has no escrow or is already settled.
    std::optional<SettleInfo> settle_info(std::string_view job_id) const;
    // The job's first channel (in insertion order), or none.
    const PaymentChannel* for_job(std::string_view job_id) const;
    std::vector<PaymentChannel> job_channels(std::string_view job_id) const;
    const PaymentChannel* get(std::string_view channel_id) const;
    // Every channel, in insertion order.
    std::vector<const PaymentChannel*> list_channels() const;

private:
    std::map<std::string, std::shared_ptr<PaymentBackend>, std::less<>> backends_;
    // Channels are never removed while the daemon runs: insertion order is the table's order.
    std::vector<PaymentChannel> channels_;
    std::unordered_map<std::string, size_t> by_id_;
};

}  // namespace mw_compute::payment
