#pragma once
// The payment backend of one EVM layer-2 network: escrows are pending native-coin transfers from
// the node's own account, kept in memory and in "evm_escrows_{network}.json", paid on release
// through the signer and a JSON-RPC endpoint, dropped on refund while nothing was sent.
//
// Every operation blocks its thread (HTTP, receipt polling, the signer command): call it from the
// blocking pool only. Operations may run at once on several threads; the table has its own lock,
// never held across a network call. Releases of one backend send one at a time (from the nonce
// look-up to the broadcast), so two transfers never carry the same nonce, and an escrow whose
// release is under way cannot be refunded.
#include <chrono>
#include <condition_variable>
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
#include <utility>
#include <vector>

#include "mw_core/failure.hpp"
#include "mw_core/lock_rule.hpp"
#include "mw_pay/evm_signer.hpp"
#include "mw_pay/payment_backend.hpp"

namespace mw_compute::evm {

using payment::L2Network;

// 42161, 10, 8453, 137.
uint64_t chain_id_of(L2Network network);
// "evm_escrows_{network}.json".
std::string escrow_store_name(L2Network network);

// A signed transfer saved before it is handed to the node: after a crash in the middle of the
// broadcast, the same bytes are looked up (or sent again), never a second transfer.
struct SendingTransfer {
    uint64_t nonce = 0;
    std::string tx_hash;  // Keccak-256 of `raw`, "0x" and lower-case hex
    std::string raw;      // the signed transaction, "0x" and lower-case hex

    bool operator==(const SendingTransfer&) const = default;
};

struct PendingTransfer {
    std::string payer;  // for logs only: every transfer leaves from the signer's account
    std::string payee;
    uint64_t amount_wei = 0;
    std::optional<std::string> tx_hash;  // set once broadcast
    std::optional<SendingTransfer> sending;  // set while a broadcast's outcome is unknown

    bool operator==(const PendingTransfer&) const = default;
};

using EscrowTable = std::map<std::string, PendingTransfer, std::less<>>;

// The store file: one compact object from escrow id to {"payer","payee","amount_wei","tx_hash"},
// and "sending" {"nonce","tx_hash","raw"} after them while a broadcast's outcome is unknown.
std::string escrow_table_to_json(const EscrowTable& table);
// `payer`, `payee` and `amount_wei` required; a missing or null `tx_hash` or `sending` reads as
// absent.
std::expected<EscrowTable, std::string> escrow_table_from_json(std::string_view text);

enum class ReceiptOutcome { Succeeded, Failed, Pending };

// Reading JSON-RPC answers (bodies as text).
namespace rpc_reading {
// Why an answer holds no result.
enum class NoResult : uint8_t {
    Undecodable,  // not JSON: "error decoding response body: …"
    Refused,      // an "error" member: "evm rpc {method} failed: {error as JSON}"
    Missing,      // neither: "evm rpc {method} missing result"
};
// The "result" member of an answer, as compact JSON ("null" included).
std::expected<std::string, mw_core::Failure<NoResult>> result_of(std::string_view method, std::string_view body);
// "0x" (lower-case x) dropped, then hexadecimal of up to 128 bits with an optional "+"; values
// beyond 64 bits give the largest 64-bit value.
std::expected<uint64_t, std::string> quantity_text(std::string_view text);
// The answer to "eth_getTransactionReceipt": mined with status 1, mined with status 0, or
// anything else. A body that is not JSON is an error.
std::expected<ReceiptOutcome, std::string> receipt_outcome(std::string_view body);
}  // namespace rpc_reading

class EvmL2Backend final : public payment::PaymentBackend {
    struct Private {};

public:
    // An empty table and no store path; fails when the HTTP client cannot be set up.
    static std::expected<std::shared_ptr<EvmL2Backend>, std::string> create(L2Network network, std::string rpc_url,
                                                                           std::shared_ptr<const EvmSigner> signer);
    EvmL2Backend(Private, L2Network network, std::string rpc_url, std::shared_ptr<const EvmSigner> signer);

    // Loads the table from `path` (a missing or unreadable file keeps the current one), remembers
    // the path, and settles broadcast transfers whose receipts are now decisive.
    void with_store_path(std::filesystem::path path);

    // Test seam: receipt polling of release (2000 ms apart, 45 look-ups unless changed).
    void set_receipt_polling(std::chrono::milliseconds interval, uint32_t attempts);

    std::expected<payment::EscrowInfo, std::string> create_escrow(uint64_t amount, std::string_view payer,
                                                                  std::string_view payee) override;
    std::expected<void, std::string> release_escrow(std::string_view escrow_id) override;
    std::expected<void, std::string> refund_escrow(std::string_view escrow_id) override;
    std::expected<uint64_t, std::string> check_balance(std::string_view address) override;
    payment::ChainType chain_type() const override { return payment::ChainType::ethereum_l2(network_); }

    L2Network network() const { return network_; }
    EscrowTable escrows() const;
    std::vector<std::string> restored_escrows() const override;
    bool holds_escrow(std::string_view escrow_id) const override;

private:
    struct Rpc;
    std::expected<ReceiptOutcome, std::string> check_receipt(const std::string& tx_hash) const;
    std::expected<void, std::string> settle_known(const std::string& escrow_id, const std::string& tx_hash);
    std::expected<void, std::string> check_chain() const;
    // Signs and broadcasts the escrow's transfer; the hash of the sent transaction.
    std::expected<std::string, std::string> send_transfer(const std::string& escrow_id, const PendingTransfer& entry);
    // What became of a transfer saved as sending: it is the escrow's broadcast transfer now
    // (its hash), it can never be mined (none), or the node cannot tell (an error).
    enum class SendingFate { Broadcast, Lost, NeverSeen };
    std::expected<SendingFate, std::string> sending_fate(const SendingTransfer& sending) const;
    // Saves the table (copied under its lock, written outside it), or the reason it could not be.
    std::expected<void, std::string> persist() const;
    void reconcile_restored();
    // Ends a release under way: its id leaves the set and waiting releases wake. Held by the
    // release's scope, so every way out of it ends the mark.
    struct ReleaseMark {
        EvmL2Backend& b;
        const std::string& id;
        ~ReleaseMark();
    };

    L2Network network_;
    std::string rpc_url_;
    std::shared_ptr<const EvmSigner> signer_;

    // The table, the store path, the set of releases under way; never held across disk or network work.
    mutable mw_core::lock_rule::RuledMutex mutex_{"the EVM escrow table"};
    std::condition_variable_any release_done_;
    EscrowTable table_;
    std::set<std::string, std::less<>> releasing_;
    std::optional<std::filesystem::path> store_path_;
    std::set<std::string, std::less<>> restored_;  // ids read from the store at start

    std::mutex send_mutex_;  // one transfer at a time from the nonce look-up to the broadcast
    mutable std::mutex persist_mutex_;  // one store write at a time, newest table last

    std::chrono::milliseconds poll_interval_{2000};
    uint32_t receipt_attempts_ = 45;
};

}  // namespace mw_compute::evm
