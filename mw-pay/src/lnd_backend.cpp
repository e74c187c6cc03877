/*
 * Keeps payments in escrow as Lightning hold invoices on an LND node. Creating an escrow draws a
 * random preimage and registers an invoice for its SHA-256 hash; releasing it hands the node the
 * preimage, and refunding cancels the invoice by its hash. The table of open escrows, guarded by
 * mutex_, holds the preimages, so creation, release and refund are each followed by a write to the
 * store file, if one is set. At start that file is read back and escrows the node reports as
 * finished are dropped. Outgoing payments are held to a cap, and their hashes kept under a second
 * mutex for later failure checks.
 */
#include "mw_pay/lnd_backend.hpp"

#include <openssl/ssl.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "mw_core/crypto.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"

namespace mw_compute::lightning {

namespace {

constexpr std::string_view kTarget = "mw_compute::lightning";

std::string unknown_escrow(std::string_view id) { return fmt::format("unknown lnd escrow: {}", id); }

std::expected<Hash32, std::string> hash_of(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected("expected a hex string");
    return mw_core::hex::decode32(v.get<std::string>());
}

}  // namespace

std::string hold_invoices_to_json(const HoldInvoiceTable& table) {
    // Written by hand to keep the key order of each entry fixed.
    std::string out = "{";
    bool first = true;
    for (const auto& [id, inv] : table) {
        if (!first) out += ',';
        first = false;
        out += nlohmann::json(id).dump();
        out += fmt::format(R"(:{{"payment_hash":"{}","preimage":"{}","amount_sats":{}}})",
                           mw_core::hex::encode(inv.payment_hash), mw_core::hex::encode(inv.preimage),
                           inv.amount_sats);
    }
    return out + "}";
}

// Reads what hold_invoices_to_json writes, and also a three-element array of hash, preimage and
// amount per escrow. One bad entry fails the whole table, so a caller gets either all escrows or
// an error, not part of them.
std::expected<HoldInvoiceTable, std::string> hold_invoices_from_json(std::string_view text) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected("expected a JSON object");
    HoldInvoiceTable table;
    for (const auto& [id, v] : doc.items()) {
        const nlohmann::json *h = nullptr, *p = nullptr, *a = nullptr;
        if (v.is_object()) {
            if (!v.contains("payment_hash") || !v.contains("preimage") || !v.contains("amount_sats"))
                return std::unexpected("missing field in escrow " + id);
            h = &v["payment_hash"];
            p = &v["preimage"];
            a = &v["amount_sats"];
        } else if (v.is_array() && v.size() == 3) {
            h = &v[0];
            p = &v[1];
            a = &v[2];
        } else {
            return std::unexpected("bad escrow " + id);
        }
        auto hash = hash_of(*h);
        if (!hash) return std::unexpected(hash.error());
        auto pre = hash_of(*p);
        if (!pre) return std::unexpected(pre.error());
        // A negative or fractional amount is refused here, since get<uint64_t> would convert it
        // without complaint.
        if (!a->is_number_unsigned()) return std::unexpected("bad amount_sats in escrow " + id);
        table[id] = HoldInvoice{*hash, *pre, a->get<uint64_t>()};
    }
    return table;
}

// Looks only at the part before the last '1'. For lnbc2500u1... that part gives bc2500u: the
// letters bc are skipped, n is 2500, and u multiplies by 100000, which makes 250000000 msat or
// 250000 sats. A request without an amount gives an empty optional, not an error.
std::expected<std::optional<uint64_t>, std::string> bolt11_amount_msat(std::string_view request) {
    std::string pr;
    for (char c : request) pr.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (pr.starts_with("lightning:")) pr.erase(0, 10);
    // The last '1' is the separator: the bech32 data after it never contains that character, while
    // the amount before it may, as in lnbc10u1.
    const auto sep = pr.rfind('1');
    if (!pr.starts_with("ln") || sep == std::string::npos) return std::unexpected("not a lightning payment request");
    // Human-readable part: "ln", the currency letters, then an optional amount and multiplier.
    std::string_view hrp = std::string_view(pr).substr(2, sep - 2);
    size_t i = 0;
    while (i < hrp.size() && hrp[i] >= 'a' && hrp[i] <= 'z') ++i;
    if (i == 0) return std::unexpected("not a lightning payment request");
    std::string_view rest = hrp.substr(i);
    if (rest.empty()) return std::optional<uint64_t>{};
    size_t d = 0;
    while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
    // At most one multiplier letter may follow the digits, and 15 digits are well within what
    // stoull can hold, so it cannot throw below.
    if (d == 0 || d > 15 || rest.size() > d + 1) return std::unexpected("bad amount in lightning payment request");
    const uint64_t n = std::stoull(std::string(rest.substr(0, d)));
    // One bitcoin is 10^11 millisatoshis; an amount past 64 bits reads as the largest one.
    auto times = [n](uint64_t unit) {
        uint64_t out = 0;
        return std::optional<uint64_t>(__builtin_mul_overflow(n, unit, &out) ? UINT64_MAX : out);
    };
    if (rest.size() == d) return times(100000000000ull);
    switch (rest[d]) {
        case 'm': return times(100000000ull);
        case 'u': return times(100000ull);
        case 'n': return times(100ull);
        case 'p':
            // One p is a tenth of a millisatoshi, so 20p is 2 msat, while 25p has no whole value
            // and is refused.
            if (n % 10 != 0) return std::unexpected("bad amount in lightning payment request");
            return std::optional<uint64_t>(n / 10);
        default: return std::unexpected("bad amount in lightning payment request");
    }
}

std::expected<std::shared_ptr<LndBackend>, std::string> LndBackend::create(LndConfig config) {
    if (config.tls_cert.empty()) return std::unexpected("lnd tls certificate is required (pin the node's tls.cert)");
    // OpenSSL's default provider loads with the library; this makes sure it is initialised.
    OPENSSL_init_ssl(0, nullptr);
    auto transport = make_grpc_transport(config.grpc_url, config.macaroon, config.tls_cert);
    if (!transport) return std::unexpected(transport.error());
    return std::make_shared<LndBackend>(Private{}, std::move(config), std::move(*transport));
}

std::shared_ptr<LndBackend> LndBackend::with_transport(LndConfig config, std::shared_ptr<LndTransport> transport) {
    return std::make_shared<LndBackend>(Private{}, std::move(config), std::move(transport));
}

LndBackend::LndBackend(Private, LndConfig config, std::shared_ptr<LndTransport> transport)
    : config_(std::move(config)), transport_(std::move(transport)) {}

// Call this at start, before escrows are created: a readable store replaces the whole table in
// memory. A missing or unreadable file leaves the table as it is.
void LndBackend::with_store_path(std::filesystem::path path) {
    if (auto text = mw_core::fs::read_file(path)) {
        auto table = hold_invoices_from_json(*text);
        if (table) {
            mw_core::log::info(kTarget, "restored {} LND escrows from disk", table->size());
            std::lock_guard lock(mutex_);
            table_ = std::move(*table);
            for (const auto& [id, inv] : table_) restored_.insert(id);
        } else {
            mw_core::log::warn(kTarget, "ignoring unreadable LND escrow store ({})", mw_core::sanitize_log(table.error()));
        }
    }
    {
        // The path is set before the reconcile, because persist writes nothing while store_path_
        // is empty. The lock is let go first, since reconcile_restored takes it itself.
        std::lock_guard lock(mutex_);
        store_path_ = std::move(path);
    }
    reconcile_restored();
}

// Drops restored escrows whose invoices the node reports finished. An entry the node cannot
// answer for is kept and the others are still looked up; only an unreachable node stops the walk.
void LndBackend::reconcile_restored() {
    std::vector<std::pair<std::string, Hash32>> pairs;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, inv] : table_) pairs.emplace_back(id, inv.payment_hash);
    }
    if (pairs.empty()) return;
    std::vector<std::string> finished;
    for (const auto& [id, hash] : pairs) {
        auto state = transport_->lookup_state(hash);
        if (!state) {
            if (state.error().code == LndReach::Unreached) {
                // Nothing is removed, not even what was already found finished: the next start
                // looks again.
                mw_core::log::warn(kTarget, "LND unreachable during escrow reconcile ({}); keeping {} restored escrows",
                                   mw_core::sanitize_log(state.error().message), pairs.size());
                return;
            }
            mw_core::log::warn(kTarget, "LND escrow {} not reconciled ({}); keeping it", id,
                               mw_core::sanitize_log(state.error().message));
            continue;
        }
        // Open and Accepted escrows still need their preimage or hash, and Unknown may be either
        // of them, so these stay.
        if (*state == InvoiceState::Settled || *state == InvoiceState::Canceled) finished.push_back(id);
    }
    if (finished.empty()) return;
    {
        std::lock_guard lock(mutex_);
        for (const auto& id : finished) table_.erase(id);
    }
    // Saved before it is said: whoever reads the line may stop the daemon at once.
    persist();
    mw_core::log::info(kTarget, "reconciled {} terminal LND escrows off disk", finished.size());
}

// Must be called without mutex_ held. A failed write is only logged: the change in memory stands,
// and the next persist writes the whole table again.
void LndBackend::persist() const {
    // Serialised so that an older table never lands on the disk after a newer one.
    std::lock_guard write(persist_mutex_);
    // Lock order is persist_mutex_ first, then mutex_ for the copy only. Taking the copy inside
    // the outer lock makes the last write carry the newest table, and readers of the table do not
    // wait for the disk.
    std::filesystem::path path;
    std::string buffer;
    {
        std::lock_guard lock(mutex_);
        if (!store_path_) return;
        path = *store_path_;
        buffer = hold_invoices_to_json(table_);
    }
    // Through a temporary file and a rename: a cut-off store would lose preimages, and with them money.
    auto written = mw_core::fs::write_atomic(path, buffer, {.mode = 0600, .create_parents = true});
    if (!written)
        mw_core::log::warn(kTarget, "could not persist LND escrow store ({})", written.error().message());
}

HoldInvoiceTable LndBackend::escrows() const {
    std::lock_guard lock(mutex_);
    return table_;
}

// restored_ keeps the ids of finished escrows too, so each one is checked against the table before
// it is listed.
std::vector<std::string> LndBackend::restored_escrows() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& id : restored_)
        if (table_.contains(id)) out.push_back(id);
    return out;
}

bool LndBackend::holds_escrow(std::string_view escrow_id) const {
    std::lock_guard lock(mutex_);
    return table_.find(escrow_id) != table_.end();
}

// Returns a copy, so callers can talk to the node after the lock is gone.
std::expected<HoldInvoice, std::string> LndBackend::entry(std::string_view escrow_id) const {
    std::lock_guard lock(mutex_);
    auto it = table_.find(escrow_id);
    if (it == table_.end()) return std::unexpected(unknown_escrow(escrow_id));
    return it->second;
}

std::expected<payment::EscrowInfo, std::string> LndBackend::create_escrow(uint64_t amount, std::string_view payer,
                                                                          std::string_view payee) {
    HoldInvoice inv;
    // The node gets only the hash now; the preimage stays here until release_escrow, which is what
    // makes the payment wait.
    mw_core::crypto::random_bytes(inv.preimage);
    inv.payment_hash = mw_core::crypto::sha256(std::span<const uint8_t>(inv.preimage));
    inv.amount_sats = amount;
    const std::string memo = fmt::format("marrowfen escrow {} -> {}", payer, payee);
    auto request = transport_->add_hold_invoice(memo, inv.payment_hash, amount, config_.invoice_expiry_secs,
                                                config_.cltv_expiry);
    if (!request) return std::unexpected(request.error().message);
    std::string id = mw_core::crypto::uuid_v4();
    mw_core::log::info(kTarget, "LND hold invoice {} for {} sats: {}", id, amount, mw_core::sanitize_log(*request));
    {
        std::lock_guard lock(mutex_);
        table_[id] = inv;
    }
    // Runs before the request is returned, so the store is written before anyone can be asked to
    // pay.
    persist();
    return payment::EscrowInfo{std::move(id), std::move(*request)};
}

// The entry goes only after the node has accepted the preimage, so a failed settle can be tried
// again. A second release of a settled escrow ends in the unknown escrow error.
std::expected<void, std::string> LndBackend::release_escrow(std::string_view escrow_id) {
    auto inv = entry(escrow_id);
    if (!inv) return std::unexpected(inv.error());
    if (auto r = transport_->settle(inv->preimage); !r) return std::unexpected(r.error().message);
    {
        std::lock_guard lock(mutex_);
        if (auto it = table_.find(escrow_id); it != table_.end()) table_.erase(it);
    }
    persist();
    mw_core::log::info(kTarget, "LND escrow {} settled ({} sats)", escrow_id, inv->amount_sats);
    return {};
}

// Works like release_escrow, but names the invoice by its hash, so the preimage is not given out.
std::expected<void, std::string> LndBackend::refund_escrow(std::string_view escrow_id) {
    auto inv = entry(escrow_id);
    if (!inv) return std::unexpected(inv.error());
    if (auto r = transport_->cancel(inv->payment_hash); !r) return std::unexpected(r.error().message);
    {
        std::lock_guard lock(mutex_);
        if (auto it = table_.find(escrow_id); it != table_.end()) table_.erase(it);
    }
    persist();
    mw_core::log::info(kTarget, "LND escrow {} cancelled ({} sats back to payer)", escrow_id, inv->amount_sats);
    return {};
}

std::expected<InvoiceState, std::string> LndBackend::invoice_state(std::string_view escrow_id) {
    auto inv = entry(escrow_id);
    if (!inv) return std::unexpected(inv.error());
    auto state = transport_->lookup_state(inv->payment_hash);
    if (!state) return std::unexpected(state.error().message);
    return *state;
}

// True once the payer's money is locked in or taken, false while unpaid or after a cancel, empty
// when the node's state is not known. An escrow already released through this class has no entry
// and gives an error instead.
std::expected<std::optional<bool>, std::string> LndBackend::escrow_funded(std::string_view escrow_id) {
    auto state = invoice_state(escrow_id);
    if (!state) return std::unexpected(state.error());
    switch (*state) {
        case InvoiceState::Accepted:
        case InvoiceState::Settled: return std::optional<bool>(true);
        case InvoiceState::Open:
        case InvoiceState::Canceled: return std::optional<bool>(false);
        case InvoiceState::Unknown: break;
    }
    return std::optional<bool>{};
}

// Success means that the node has taken up the payment, not that it has arrived; payment_failure
// tells later whether it failed.
std::expected<void, std::string> LndBackend::pay_invoice(std::string_view payment_request, uint64_t amount) {
    // The node pays what the request says, so the request is held to the payer's cap first.
    auto asked = bolt11_amount_msat(payment_request);
    if (!asked) return std::unexpected(asked.error());
    if (!*asked) return std::unexpected("lightning payment request names no amount");
    // Above UINT64_MAX / 1000 sats the cap in msat would overflow, and as it then exceeds any
    // 64-bit amount the comparison can be left out. With a cap of 250 sats, a request for 250001
    // msat is refused.
    if (amount <= UINT64_MAX / 1000 && **asked > amount * 1000)
        return std::unexpected(fmt::format("lightning payment request asks {} msat, more than the cap of {} sats",
                                           **asked, amount));
    // One percent of the cap, at least one sat: 250 gives 2, and 50 would give 0 but is raised to
    // 1.
    const int64_t fee_limit = std::max<int64_t>(static_cast<int64_t>(amount / 100), 1);
    auto r = transport_->initiate_payment(payment_request, config_.invoice_expiry_secs, fee_limit);
    if (!r) return std::unexpected(r.error().message);
    // Remembered so that a later failure of the payment can be asked for.
    if (auto hash = mw_core::hex::decode32(*r)) {
        std::lock_guard lock(payments_mutex_);
        payments_.insert_or_assign(std::string(payment_request), *hash);
    }
    return {};
}

// Empty for a request that was not remembered, is still under way or was paid. A failure is
// reported once, because the hash is dropped with it, so the caller must keep the answer.
std::expected<std::optional<std::string>, std::string> LndBackend::payment_failure(std::string_view payment_request) {
    Hash32 hash;
    {
        std::lock_guard lock(payments_mutex_);
        auto it = payments_.find(payment_request);
        if (it == payments_.end()) return std::optional<std::string>{};
        hash = it->second;
    }
    auto update = transport_->track_payment(hash);
    if (!update) return std::unexpected(update.error().message);
    // Succeeded or failed: nothing more to ask.
    if (update->status == 2 || update->status == 3) {
        std::lock_guard lock(payments_mutex_);
        payments_.erase(std::string(payment_request));
    }
    if (update->status != 3) return std::optional<std::string>{};
    return std::optional<std::string>{payment_failure_text(update->failure_reason)};
}

// Gives the node's channel balance in sats, whatever address is passed.
std::expected<uint64_t, std::string> LndBackend::check_balance(std::string_view address) {
    (void)address;
    auto r = transport_->channel_balance();
    if (!r) return std::unexpected(r.error().message);
    return *r;
}

}  // namespace mw_compute::lightning
