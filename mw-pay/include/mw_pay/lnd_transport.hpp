#pragma once
// The only code that talks to an LND node: six blocking calls of LND's gRPC API (invoicesrpc,
// routerrpc, lnrpc), each reduced to the one value the Lightning backend needs. Calls go as
// HTTP/2 streams over one TLS connection that accepts only the node's pinned certificate; every
// call carries the macaroon. The HTTP/2, TLS and protobuf machinery stays in lnd_grpc.cpp.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mw_core/failure.hpp"

namespace mw_compute::lightning {

enum class InvoiceState { Open, Accepted, Settled, Canceled, Unknown };

std::string_view invoice_state_name(InvoiceState state);

// Where a call failed: the node itself gave the answer (an error status, a payment that failed, a
// malformed reply), or the node was not reached (URL, connect, TLS, time-out, lost connection).
enum class LndReach : uint8_t { Unreached, Answered };
using LndError = mw_core::Failure<LndReach>;

template <class T>
using LndResult = std::expected<T, LndError>;

using Hash32 = std::array<uint8_t, 32>;

// LND's payment status numbers: 1 in flight, 2 succeeded, 3 failed, 4 initiated.
struct PaymentUpdate {
    int32_t status = 0;
    int32_t failure_reason = 0;
};

// "lightning payment failed: {}" with LND's name of the failure reason.
std::string payment_failure_text(int32_t failure_reason);

class LndTransport {
public:
    virtual ~LndTransport() = default;
    // The BOLT 11 payment request of the new hold invoice.
    virtual LndResult<std::string> add_hold_invoice(std::string_view memo, const Hash32& payment_hash,
                                                    uint64_t value_sats, uint64_t expiry_secs,
                                                    uint64_t cltv_expiry) = 0;
    virtual LndResult<InvoiceState> lookup_state(const Hash32& payment_hash) = 0;
    virtual LndResult<void> settle(const Hash32& preimage) = 0;
    virtual LndResult<void> cancel(const Hash32& payment_hash) = 0;
    // Success once the node reports the payment in flight, initiated or succeeded; gives the
    // payment hash that the update names (hex, empty when it names none).
    virtual LndResult<std::string> initiate_payment(std::string_view payment_request, uint64_t timeout_secs,
                                                    int64_t fee_limit_sat) = 0;
    // The payment's state now (TrackPaymentV2's first update). A payment reported in flight may
    // still fail afterwards: a hold invoice keeps it in flight until the payee settles.
    virtual LndResult<PaymentUpdate> track_payment(const Hash32& payment_hash) {
        (void)payment_hash;
        return mw_core::fail(LndReach::Unreached, "payment tracking not supported");
    }
    virtual LndResult<uint64_t> channel_balance() = 0;
};

// Builds the pinned TLS configuration from the first certificate of `tls_cert_pem`; makes no
// connection. Fails with "lnd tls_cert is not a valid PEM certificate" when the text holds none.
std::expected<std::shared_ptr<LndTransport>, std::string> make_grpc_transport(std::string grpc_url,
                                                                             std::string macaroon_hex,
                                                                             std::string_view tls_cert_pem);

}  // namespace mw_compute::lightning
