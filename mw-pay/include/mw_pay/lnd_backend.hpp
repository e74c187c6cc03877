#pragma once
// The payment backend of BitcoinLightning: escrows are hold invoices on the node's own LND.
// Each escrow's secret preimage is kept in memory and in "lnd_escrows.json", so a restarted
// daemon can still settle or cancel what it opened.
//
// Every operation blocks its thread on calls to the node: call it from the blocking pool only.
// The escrow table has its own lock, never held across a call to the node.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mw_core/lock_rule.hpp"
#include "mw_pay/lnd_transport.hpp"
#include "mw_pay/payment_backend.hpp"

namespace mw_compute::lightning {

struct LndConfig {
    std::string grpc_url;
    std::string macaroon;  // the macaroon file's bytes as lower-case hex
    std::string tls_cert;  // the certificate file's contents (PEM)
    uint64_t invoice_expiry_secs = 86400;
    uint64_t cltv_expiry = 40;
};

struct HoldInvoice {
    Hash32 payment_hash{};
    Hash32 preimage{};
    uint64_t amount_sats = 0;

    bool operator==(const HoldInvoice&) const = default;
};

using HoldInvoiceTable = std::map<std::string, HoldInvoice, std::less<>>;

// The store file: one compact object from escrow id to {"payment_hash","preimage","amount_sats"}.
std::string hold_invoices_to_json(const HoldInvoiceTable& table);
// Objects with the three keys in any order (others ignored) or [hash, preimage, amount] arrays;
// hex of either case; anything else makes the whole text unreadable.
std::expected<HoldInvoiceTable, std::string> hold_invoices_from_json(std::string_view text);

// The amount a BOLT 11 payment request asks, in millisatoshis, read from its human-readable
// part; none for a request that names no amount.
std::expected<std::optional<uint64_t>, std::string> bolt11_amount_msat(std::string_view payment_request);

class LndBackend final : public payment::PaymentBackend {
    struct Private {};

public:
    // Fails with "lnd tls certificate is required (pin the node's tls.cert)" on an empty
    // certificate, and with the transport's errors. Makes no connection.
    static std::expected<std::shared_ptr<LndBackend>, std::string> create(LndConfig config);
    // With a transport of the caller's (tests).
    static std::shared_ptr<LndBackend> with_transport(LndConfig config, std::shared_ptr<LndTransport> transport);
    LndBackend(Private, LndConfig config, std::shared_ptr<LndTransport> transport);

    // Loads the table from `path` (a missing or unreadable file keeps the current one),
    // remembers the path, and drops restored escrows whose invoices are settled or cancelled.
    void with_store_path(std::filesystem::path path);

    std::expected<InvoiceState, std::string> invoice_state(std::string_view escrow_id);

    std::expected<payment::EscrowInfo, std::string> create_escrow(uint64_t amount, std::string_view payer,
                                                                  std::string_view payee) override;
    std::expected<void, std::string> release_escrow(std::string_view escrow_id) override;
    std::expected<void, std::string> refund_escrow(std::string_view escrow_id) override;
    std::expected<uint64_t, std::string> check_balance(std::string_view address) override;
    payment::ChainType chain_type() const override { return payment::ChainType::lightning(); }
    std::expected<std::optional<bool>, std::string> escrow_funded(std::string_view escrow_id) override;
    // Refuses a request that asks more than `amount` satoshis (the payer's cap) or names no
    // amount, before anything reaches the node.
    std::expected<void, std::string> pay_invoice(std::string_view payment_request, uint64_t amount) override;
    // Asks the node (TrackPaymentV2) about a payment this backend made since it started.
    std::expected<std::optional<std::string>, std::string> payment_failure(std::string_view payment_request) override;

    HoldInvoiceTable escrows() const;
    std::vector<std::string> restored_escrows() const override;
    bool holds_escrow(std::string_view escrow_id) const override;

private:
    std::expected<HoldInvoice, std::string> entry(std::string_view escrow_id) const;
    void persist() const;
    void reconcile_restored();

    LndConfig config_;
    std::shared_ptr<LndTransport> transport_;
    // The table and the store path; never held across disk or network work.
    mutable mw_core::lock_rule::RuledMutex mutex_{"the LND escrow table"};
    HoldInvoiceTable table_;
    std::optional<std::filesystem::path> store_path_;
    std::set<std::string, std::less<>> restored_;  // ids read from the store at start
    mutable std::mutex persist_mutex_;  // one store write at a time, newest table last
    // Payment request -> payment hash of the payments made, as long as they may still fail.
    std::mutex payments_mutex_;
    std::map<std::string, Hash32, std::less<>> payments_;
};

}  // namespace mw_compute::lightning
