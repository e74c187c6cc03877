#pragma once
// The interface every payment backend offers (Lightning, one EVM backend per network). Every
// operation may block its calling thread on network input and output: callers take the backend
// from the payment manager, release the state lock and call it on the blocking pool. Backends are
// shared by several threads at once and guard their own escrow tables.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_pay/chain.hpp"

namespace mw_compute::payment {

// What opening an escrow gives back.
struct EscrowInfo {
    // The backend's own id of the escrow, the argument of release, refund and escrow_funded.
    std::string escrow_id;
    // What the payer needs to fund it (a Lightning payment request, or for EVM a sentence
    // saying how much to send where).
    std::string payment_details;
};

class PaymentBackend {
public:
    virtual ~PaymentBackend() = default;

    // amount in the backend's unit (satoshis for Lightning, wei for EVM).
    virtual std::expected<EscrowInfo, std::string> create_escrow(uint64_t amount, std::string_view payer,
                                                                 std::string_view payee) = 0;
    virtual std::expected<void, std::string> release_escrow(std::string_view escrow_id) = 0;
    virtual std::expected<void, std::string> refund_escrow(std::string_view escrow_id) = 0;
    virtual std::expected<uint64_t, std::string> check_balance(std::string_view address) = 0;
    virtual ChainType chain_type() const = 0;

    // Yes, no, or no value when the backend cannot tell. The default cannot tell.
    virtual std::expected<std::optional<bool>, std::string> escrow_funded(std::string_view escrow_id) {
        (void)escrow_id;
        return std::optional<bool>{};
    }
    // The escrows read back from the backend's store when the daemon started that are still
    // held: made before this process ran, so no job of this process pays through them.
    virtual std::vector<std::string> restored_escrows() const { return {}; }
    // Whether the backend still holds the escrow: no once it was paid out or dropped, so that
    // nothing is left to settle. The default cannot tell and says yes.
    virtual bool holds_escrow(std::string_view escrow_id) const {
        (void)escrow_id;
        return true;
    }
    // The default fails with "direct invoice payment not supported on {chain text}".
    virtual std::expected<void, std::string> pay_invoice(std::string_view payment_request, uint64_t amount) {
        (void)payment_request;
        (void)amount;
        return std::unexpected("direct invoice payment not supported on " + chain_type().to_string());
    }
    // For a payment that `pay_invoice` made: its failure text once it has failed after it was
    // taken (a payment in flight can still fail), else no value, also when the backend cannot
    // tell. The default cannot tell.
    virtual std::expected<std::optional<std::string>, std::string> payment_failure(std::string_view payment_request) {
        (void)payment_request;
        return std::optional<std::string>{};
    }
};

}  // namespace mw_compute::payment
