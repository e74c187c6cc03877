/*
 * Keeps the escrows of one EVM network in a table and pays them out with transfers signed by
 * `signer_`. An entry starts bare, gains `sending` (signed bytes saved before the broadcast), then
 * `tx_hash` (the transfer is known to be out), and is erased when a receipt reports success or a
 * refund drops it. release_escrow and refund_escrow drive these steps; reconcile_restored settles
 * what it can after a start. `mutex_` guards the table and is let go before the node is called.
 * `send_mutex_` orders the broadcasts and `persist_mutex_` the file writes; either is taken before
 * `mutex_`, not after it.
 */
#include "mw_pay/evm_backend.hpp"

#include <curl/curl.h>

#include <thread>

#include <fmt/core.h>

#include "mw_core/crypto.hpp"
#include "mw_core/damaged_file.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_pay/keystore.hpp"

namespace mw_compute::evm {

namespace {

constexpr std::string_view kTarget = "mw_compute::evm";
constexpr long kRequestTimeoutMs = 30'000;
constexpr uint64_t kTransferGas = 21'000;
// No answer of a node to these calls comes near this; a larger body is refused, not kept.
constexpr size_t kMaxAnswerBytes = 4 << 20;

using Json = mw_core::json::Json;

// Hexadecimal of up to 128 bits, one optional "+"; the value saturated to 64 bits.
std::expected<uint64_t, std::string> parse_hex_u128(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected("invalid digit found in string");
    unsigned __int128 value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::unexpected("invalid digit found in string");
        // If any of the top four bits is set, the next shift would push it out. Leading zeros cost
        // nothing, so the limit is 32 significant digits, not 32 characters.
        if (value >> 124) return std::unexpected("number too large to fit in target type");
        value = (value << 4) | digit;
    }
    // Amounts here are 64-bit, so a balance above 18,446,744,073,709,551,615 wei, about 18.4 whole
    // coins, is given as exactly that number.
    if (value > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

// libcurl may call this many times for one answer, so the limit is tested against the sum so far
// before anything is appended. Returning a count other than the one offered makes the transfer
// fail, which post_json reports as an answer that is too large.
size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    if (body->size() + size * n > kMaxAnswerBytes) return 0;  // ends the transfer with a write error
    body->append(data, size * n);
    return size * n;
}

void global_init() {
    // The function-local static runs the initialisation once, even when several threads create
    // backends together. It has to come before the first easy handle, which is why create calls it
    // first.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

// One blocking POST of a JSON body; the answer's body, whatever its status.
std::expected<std::string, std::string> post_json(const std::string& url, const std::string& body) {
    mw_core::lock_rule::slow_work("a call to the EVM node");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected("could not create an HTTP client");
    CURL* h = curl.get();
    std::string answer;
    // Zeroed so that an empty buffer means libcurl left no text of its own; the error message then
    // falls back to curl_easy_strerror.
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The URL comes from the caller of create, so other schemes that libcurl knows, such as file,
    // are shut out here.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and copies nothing, so `body` must live until curl_easy_perform
    // has returned. The size is given separately, so no terminating zero is relied on.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    // Frees the list on every way out. The handle only points to it, so it must outlast the
    // transfer.
    struct Headers {
        curl_slist* list = nullptr;
        ~Headers() { curl_slist_free_all(list); }
    } headers;
    headers.list = curl_slist_append(headers.list, "Content-Type: application/json");
    // A header name without a value removes the header: libcurl would otherwise add "Expect:
    // 100-continue" to larger bodies and wait for the server's go-ahead before sending them.
    headers.list = curl_slist_append(headers.list, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_WRITE_ERROR) return std::unexpected(fmt::format("answer of {} larger than {} bytes", url, kMaxAnswerBytes));
    if (rc != CURLE_OK)
        return std::unexpected(fmt::format("error sending request for url ({}): {}", url, *err ? err : curl_easy_strerror(rc)));
    return answer;
}

std::string request_body(std::string_view method, const Json& params) {
    // Keys in alphabetical order, as written; the id is always 1.
    Json req = Json::object();
    req["id"] = 1;
    req["jsonrpc"] = "2.0";
    req["method"] = method;
    req["params"] = params;
    return mw_core::json::dump(req);
}

std::expected<Json, std::string> parse_answer(std::string_view body) {
    auto j = mw_core::json::parse_strict(body);
    if (!j) return std::unexpected("error decoding response body: " + j.error().message);
    return std::move(*j);
}

}  // namespace

// The id of each network as its nodes report it. check_chain compares it with the endpoint's
// answer, and send_transfer hands it to the signer, so a wrong number here stops escrows from
// being made or paid.
uint64_t chain_id_of(L2Network network) {
    switch (network) {
    case L2Network::Arbitrum: return 42161;
    case L2Network::Optimism: return 10;
    case L2Network::Base: return 8453;
    case L2Network::Polygon: return 137;
    }
    return 0;
}

// One file per network, for example evm_escrows_base.json, so that backends of different networks
// do not overwrite each other's tables.
std::string escrow_store_name(L2Network network) {
    return fmt::format("evm_escrows_{}.json", payment::l2_network_name(network));
}

// Writes a missing `tx_hash` as null but leaves a missing `sending` out altogether.
// escrow_table_from_json takes both forms for both keys.
std::string escrow_table_to_json(const EscrowTable& table) {
    Json out = Json::object();
    for (const auto& [id, t] : table) {
        Json e = Json::object();
        e["payer"] = t.payer;
        e["payee"] = t.payee;
        e["amount_wei"] = t.amount_wei;
        e["tx_hash"] = t.tx_hash ? Json(*t.tx_hash) : Json(nullptr);
        if (t.sending) {
            Json sending = Json::object();
            sending["nonce"] = t.sending->nonce;
            sending["tx_hash"] = t.sending->tx_hash;
            sending["raw"] = t.sending->raw;
            e["sending"] = std::move(sending);
        }
        out[id] = std::move(e);
    }
    return mw_core::json::dump(out);
}

// One bad entry refuses the whole table. Skipping it instead would drop the record of a transfer
// that may already be out; with an error, with_store_path sets the entire file aside.
std::expected<EscrowTable, std::string> escrow_table_from_json(std::string_view text) {
    auto j = mw_core::json::parse_strict(text);
    if (!j) return std::unexpected(j.error().message);
    if (!j->is_object()) return std::unexpected("invalid type: " + mw_core::json::describe(*j) + ", expected a map");
    EscrowTable table;
    for (const auto& [id, e] : j->items()) {
        if (!e.is_object()) return std::unexpected("invalid type: " + mw_core::json::describe(e) + ", expected struct PendingTransfer");
        PendingTransfer t;
        for (std::string_view key : {"payer", "payee"}) {
            auto it = e.find(key);
            if (it == e.end()) return std::unexpected(fmt::format("missing field `{}`", key));
            if (!it->is_string())
                return std::unexpected("invalid type: " + mw_core::json::describe(*it) + ", expected a string");
            (key == "payer" ? t.payer : t.payee) = it->get<std::string>();
        }
        auto amount = e.find("amount_wei");
        if (amount == e.end()) return std::unexpected("missing field `amount_wei`");
        if (!amount->is_number_unsigned())
            return std::unexpected("invalid type: " + mw_core::json::describe(*amount) + ", expected u64");
        t.amount_wei = amount->get<uint64_t>();
        if (auto hash = e.find("tx_hash"); hash != e.end() && !hash->is_null()) {
            if (!hash->is_string())
                return std::unexpected("invalid type: " + mw_core::json::describe(*hash) + ", expected a string");
            t.tx_hash = hash->get<std::string>();
        }
        // The nonce, the hash and the raw bytes are required together: the hash finds the transfer
        // at the node, the nonce tells whether it can still be mined, and the bytes allow it to be
        // sent again.
        if (auto sending = e.find("sending"); sending != e.end() && !sending->is_null()) {
            if (!sending->is_object())
                return std::unexpected("invalid type: " + mw_core::json::describe(*sending) + ", expected struct SendingTransfer");
            SendingTransfer st;
            auto nonce = sending->find("nonce");
            if (nonce == sending->end()) return std::unexpected("missing field `nonce`");
            if (!nonce->is_number_unsigned())
                return std::unexpected("invalid type: " + mw_core::json::describe(*nonce) + ", expected u64");
            st.nonce = nonce->get<uint64_t>();
            for (std::string_view key : {"tx_hash", "raw"}) {
                auto it = sending->find(key);
                if (it == sending->end()) return std::unexpected(fmt::format("missing field `{}`", key));
                if (!it->is_string())
                    return std::unexpected("invalid type: " + mw_core::json::describe(*it) + ", expected a string");
                (key == "raw" ? st.raw : st.tx_hash) = it->get<std::string>();
            }
            t.sending = std::move(st);
        }
        table.emplace(id, std::move(t));
    }
    return table;
}

namespace rpc_reading {

// Gives the `result` back as JSON text, so a string still has its quotes, and an `error` key wins
// over a `result`. The kind of failure matters to send_transfer: after an undecodable answer the
// transfer may be out, while the other two kinds make it forget the saved bytes.
std::expected<std::string, mw_core::Failure<NoResult>> result_of(std::string_view method, std::string_view body) {
    auto j = parse_answer(body);
    if (!j) return mw_core::fail(NoResult::Undecodable, std::move(j.error()));
    if (j->is_object()) {
        if (auto e = j->find("error"); e != j->end())
            return mw_core::fail(NoResult::Refused, fmt::format("evm rpc {} failed: {}", method, mw_core::json::dump(*e)));
        if (auto r = j->find("result"); r != j->end()) return mw_core::json::dump(*r);
    }
    return mw_core::fail(NoResult::Missing, fmt::format("evm rpc {} missing result", method));
}

// Reads a quantity such as "0x10" as 16. The prefix may be missing, but "0x" alone is an error and
// not zero, so that an empty answer is not taken for a nonce or a price of 0.
std::expected<uint64_t, std::string> quantity_text(std::string_view text) {
    if (text.size() >= 2 && text.starts_with("0x")) text.remove_prefix(2);
    if (text.empty()) return std::unexpected("empty quantity");
    return parse_hex_u128(text);
}

// Success and failure are given only for a readable status of 1 or 0, since either makes the
// callers change the table. A null result (not mined yet), an error answer or an odd status counts
// as Pending, which leaves the escrow as it is. Only a body that is not JSON gives an error.
std::expected<ReceiptOutcome, std::string> receipt_outcome(std::string_view body) {
    auto j = parse_answer(body);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object() || j->contains("error")) return ReceiptOutcome::Pending;
    auto result = j->find("result");
    if (result == j->end() || !result->is_object()) return ReceiptOutcome::Pending;
    auto status = result->find("status");
    if (status == result->end() || !status->is_string()) return ReceiptOutcome::Pending;
    std::string_view s = status->get_ref<const std::string&>();
    if (s.size() >= 2 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
    if (s.empty()) return ReceiptOutcome::Pending;
    auto v = parse_hex_u128(s);
    if (!v) return ReceiptOutcome::Pending;
    if (*v == 1) return ReceiptOutcome::Succeeded;
    if (*v == 0) return ReceiptOutcome::Failed;
    return ReceiptOutcome::Pending;
}

}  // namespace rpc_reading

// The JSON-RPC calls of one endpoint.
struct EvmL2Backend::Rpc {
    // A reference, not a copy: an Rpc must not outlive the backend whose URL it uses. The methods
    // make one on the stack for each use.
    const std::string& url;

    std::expected<Json, std::string> call(std::string_view method, const Json& params) const {
        auto body = post_json(url, request_body(method, params));
        if (!body) return std::unexpected(body.error());
        auto r = rpc_reading::result_of(method, *body);
        if (!r) return std::unexpected(std::move(r.error().message));
        // The text was just written by dump from a parsed value, so value() relies on it parsing
        // again.
        return mw_core::json::parse_strict(*r).value();
    }

    std::expected<uint64_t, std::string> quantity(std::string_view method, const Json& params) const {
        auto r = call(method, params);
        if (!r) return std::unexpected(r.error());
        if (!r->is_string()) return std::unexpected(fmt::format("evm rpc {} returned non-string", method));
        return rpc_reading::quantity_text(r->get_ref<const std::string&>());
    }
};

std::expected<std::shared_ptr<EvmL2Backend>, std::string> EvmL2Backend::create(L2Network network, std::string rpc_url,
                                                                               std::shared_ptr<const EvmSigner> signer) {
    global_init();
    // Made only to learn early whether libcurl can give a handle. Each request opens a handle of
    // its own in post_json, so threads do not share one.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), curl_easy_cleanup);
    if (!probe) return std::unexpected("could not create an HTTP client");
    return std::make_shared<EvmL2Backend>(Private{}, network, std::move(rpc_url), std::move(signer));
}

EvmL2Backend::EvmL2Backend(Private, L2Network network, std::string rpc_url, std::shared_ptr<const EvmSigner> signer)
    : network_(network), rpc_url_(std::move(rpc_url)), signer_(std::move(signer)) {}

// Zero attempts become one, because settle_known would otherwise not look at the receipt at all.
// Both values are written and read without `mutex_`, so set them before releases start.
void EvmL2Backend::set_receipt_polling(std::chrono::milliseconds interval, uint32_t attempts) {
    poll_interval_ = interval;
    receipt_attempts_ = attempts == 0 ? 1 : attempts;
}

EscrowTable EvmL2Backend::escrows() const {
    std::lock_guard g(mutex_);
    return table_;
}

// `restored_` is filled at load and not trimmed later; the look-up in the table leaves out the
// escrows that were settled or dropped since.
std::vector<std::string> EvmL2Backend::restored_escrows() const {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& id : restored_)
        if (table_.contains(id)) out.push_back(id);
    return out;
}

bool EvmL2Backend::holds_escrow(std::string_view escrow_id) const {
    std::lock_guard g(mutex_);
    return table_.contains(std::string(escrow_id));
}

// Asks the endpoint which chain it serves. An endpoint that does not answer fails the check just
// as a wrong chain does.
std::expected<void, std::string> EvmL2Backend::check_chain() const {
    auto id = Rpc{rpc_url_}.quantity("eth_chainId", Json::array());
    if (!id) return std::unexpected(id.error());
    if (*id != chain_id_of(network_))
        return std::unexpected(fmt::format("wrong chain: rpc reports {}, expected {}", *id, chain_id_of(network_)));
    return {};
}

std::expected<payment::EscrowInfo, std::string> EvmL2Backend::create_escrow(uint64_t amount, std::string_view payer,
                                                                            std::string_view payee) {
    // Comes before the id is drawn and the entry stored, so a wrong or silent endpoint leaves
    // nothing behind. No transaction is sent when an escrow is made; the entry is only the record
    // that a later release pays from.
    if (auto c = check_chain(); !c) return std::unexpected(c.error());
    std::string id = mw_core::crypto::uuid_v4();
    mw_core::log::info(kTarget, "EVM escrow {} for {} wei ({} -> {})", id, amount, mw_core::sanitize_log(payer),
                       mw_core::sanitize_log(payee));
    {
        std::lock_guard g(mutex_);
        table_.insert_or_assign(id, PendingTransfer{std::string(payer), std::string(payee), amount, std::nullopt, std::nullopt});
    }
    (void)persist();
    return payment::EscrowInfo{
        .escrow_id = id,
        .payment_details = fmt::format("send {} wei to {} on {} (chain {})", amount, payee,
                                       payment::l2_network_name(network_), chain_id_of(network_)),
    };
}

// Signs, saves and broadcasts one transfer and gives the hash that the node answered. The caller
// holds the escrow's release mark. On an error before the broadcast no `sending` record is left
// from this call; on an error after it the record stays whenever the node may have taken the
// bytes, and the next release begins from there.
std::expected<std::string, std::string> EvmL2Backend::send_transfer(const std::string& escrow_id,
                                                                     const PendingTransfer& entry) {
    // From the nonce look-up to the broadcast one transfer at a time, counting transfers still in
    // the pool, so that overlapping releases never sign the same nonce and replace each other.
    std::lock_guard send(send_mutex_);
    // The endpoint may have changed since the escrow was made: nothing is signed for another chain.
    if (auto c = check_chain(); !c) return std::unexpected(c.error());
    Rpc rpc{rpc_url_};
    const std::string from = signer_->address();
    // The count is also the next free nonce, since nonces start at 0: with 5 mined transactions
    // and 2 waiting in the pool it is 7. Asking for "latest" would give 5 and collide with a
    // waiting one.
    auto nonce = rpc.quantity("eth_getTransactionCount", Json::array({from, "pending"}));
    if (!nonce) return std::unexpected(nonce.error());
    auto gas_price = rpc.quantity("eth_gasPrice", Json::array());
    if (!gas_price) return std::unexpected(gas_price.error());
    EvmTransfer transfer{.to = entry.payee,
                         .value_wei = entry.amount_wei,
                         .nonce = *nonce,
                         .gas_price_wei = *gas_price,
                         .gas_limit = kTransferGas,
                         .chain_id = chain_id_of(network_)};
    auto raw = signer_->sign_transfer(transfer);
    if (!raw) return std::unexpected(raw.error());
    // A transaction's hash is the Keccak-256 of its signed bytes, so it is known before any node
    // has seen them. That is what lets sending_fate ask for the transfer after a broadcast whose
    // answer was lost.
    const auto digest = keystore::keccak256(*raw);
    SendingTransfer sending{.nonce = *nonce,
                            .tx_hash = "0x" + mw_core::hex::encode(digest),
                            .raw = "0x" + mw_core::hex::encode(*raw)};
    {
        std::lock_guard g(mutex_);
        // Looked up afresh, since `mutex_` was free during the node calls and the signing; an
        // iterator or reference from before would not be valid to keep.
        auto it = table_.find(escrow_id);
        if (it == table_.end()) return std::unexpected("unknown evm escrow: " + escrow_id);
        it->second.sending = sending;
    }
    // On disk before the node sees it: a crash from here on leaves these bytes to look up.
    if (auto saved = persist(); !saved) {
        // Nothing has been sent yet, so the record in memory is taken back too. Left there, it
        // would make the next release ask the node about a transfer that was never broadcast.
        std::lock_guard g(mutex_);
        if (auto it = table_.find(escrow_id); it != table_.end()) it->second.sending.reset();
        return std::unexpected("cannot record the transfer before sending it: " + saved.error());
    }
    auto body = post_json(rpc_url_, request_body("eth_sendRawTransaction", Json::array({sending.raw})));
    // No answer: the node may have taken it. The saved transfer is looked up at the next release.
    if (!body) return std::unexpected(body.error());
    auto forget_sending = [&] {
        {
            std::lock_guard g(mutex_);
            if (auto it = table_.find(escrow_id); it != table_.end()) it->second.sending.reset();
        }
        (void)persist();
    };
    // Read with result_of and not through Rpc::call, because call passes on only the message and
    // the kind of failure decides here whether the saved bytes may be forgotten.
    auto result = rpc_reading::result_of("eth_sendRawTransaction", *body);
    if (!result) {
        // An answer that cannot be read may still mean the node took the transfer.
        if (result.error().code != rpc_reading::NoResult::Undecodable) forget_sending();  // refused: nothing was sent
        return std::unexpected(std::move(result.error().message));
    }
    auto hash = mw_core::json::parse_strict(*result).value();
    if (!hash.is_string()) {
        forget_sending();
        return std::unexpected("eth_sendRawTransaction returned non-string");
    }
    return hash.get<std::string>();
}

// Runs on every way out of a release, so a failed one does not leave the escrow marked. All
// waiters are woken because they share one condition variable though they may wait for different
// escrows; each then tests its own id.
EvmL2Backend::ReleaseMark::~ReleaseMark() {
    {
        std::lock_guard g(b.mutex_);
        b.releasing_.erase(id);
    }
    b.release_done_.notify_all();
}

// Finds out what became of a transfer whose broadcast has no recorded outcome. If the node fails
// to answer one of the questions the result is an error and not a guess, and the callers then
// leave the record unchanged.
std::expected<EvmL2Backend::SendingFate, std::string> EvmL2Backend::sending_fate(const SendingTransfer& sending) const {
    auto receipt = check_receipt(sending.tx_hash);
    if (!receipt) return std::unexpected(receipt.error());
    // A failed receipt counts as broadcast as well: the transfer was mined, and settle_known deals
    // with its failure.
    if (*receipt != ReceiptOutcome::Pending) return SendingFate::Broadcast;
    Rpc rpc{rpc_url_};
    auto known = rpc.call("eth_getTransactionByHash", Json::array({sending.tx_hash}));
    if (!known) return std::unexpected(known.error());
    if (!known->is_null()) return SendingFate::Broadcast;
    // Unknown to the node: once its nonce is taken by a mined transaction it can never be mined.
    auto mined = rpc.quantity("eth_getTransactionCount", Json::array({signer_->address(), "latest"}));
    if (!mined) return std::unexpected(mined.error());
    // The count of mined transactions is one above the highest nonce used. For a saved nonce of 7,
    // a count of 8 means that another transaction took it (Lost), while 7 means that it is still
    // free and the same bytes can go out (NeverSeen).
    return *mined > sending.nonce ? SendingFate::Lost : SendingFate::NeverSeen;
}

// Pays an escrow out and waits for the receipt. Where it starts depends on what earlier attempts
// left: a known hash is only polled, a saved broadcast is looked up first, and a bare entry gets a
// new transfer. An error does not mean that nothing was sent; calling again picks up from the
// record. It blocks through the node calls and the pauses between polls.
std::expected<void, std::string> EvmL2Backend::release_escrow(std::string_view escrow_id) {
    PendingTransfer entry;
    const std::string id(escrow_id);
    {
        std::unique_lock g(mutex_);
        // A second release of the same escrow waits for the first, then sees what it left.
        release_done_.wait(g, [&] { return !releasing_.contains(id); });
        auto it = table_.find(id);
        if (it == table_.end()) return std::unexpected("unknown evm escrow: " + id);
        // A copy, because the steps below talk to the node without `mutex_`. The mark is set under
        // the same lock as the look-up, so two releases cannot both start from this state.
        entry = it->second;
        releasing_.insert(id);
    }
    ReleaseMark done{*this, id};
    // Swaps the saved bytes for the hash in one step under the lock and saves that before the
    // polling starts. If the process ends while it waits for a receipt, the next start finds the
    // hash and does not sign a second transfer.
    auto broadcast_as = [&](const std::string& hash) {
        {
            std::lock_guard g(mutex_);
            if (auto it = table_.find(id); it != table_.end()) {
                it->second.tx_hash = hash;
                it->second.sending.reset();
            }
        }
        (void)persist();
    };

    // With a hash on record nothing is signed again; a second transfer could pay the payee twice.
    if (entry.tx_hash) return settle_known(id, *entry.tx_hash);
    if (entry.sending) {
        // A release before this one died while broadcasting: what did the node get?
        auto fate = sending_fate(*entry.sending);
        if (!fate) return std::unexpected(fate.error());
        if (*fate == SendingFate::Broadcast) {
            broadcast_as(entry.sending->tx_hash);
            return settle_known(id, entry.sending->tx_hash);
        }
        if (*fate == SendingFate::NeverSeen) {
            // The very same bytes again: with their nonce, at most one of them is ever mined.
            std::unique_lock send(send_mutex_);
            auto sent = Rpc{rpc_url_}.call("eth_sendRawTransaction", Json::array({entry.sending->raw}));
            // Let go before the polling, so that releases of other escrows can broadcast while
            // this one waits for its receipt.
            send.unlock();
            if (!sent) return std::unexpected(sent.error());
            broadcast_as(entry.sending->tx_hash);
            return settle_known(id, entry.sending->tx_hash);
        }
        {
            std::lock_guard g(mutex_);  // lost: its nonce went to another transaction
            if (auto it = table_.find(id); it != table_.end()) it->second.sending.reset();
        }
        (void)persist();
    }
    // After a lost transfer `entry` still holds the old bytes, which does no harm: send_transfer
    // reads only the payee and the amount from it, and takes a new nonce.
    auto hash = send_transfer(id, entry);
    if (!hash) return std::unexpected(hash.error());
    broadcast_as(*hash);
    return settle_known(id, *hash);
}

// An error means that the node gave no readable answer; Pending means that it answered without a
// final status. reconcile_restored stops at the first and passes over the second.
std::expected<ReceiptOutcome, std::string> EvmL2Backend::check_receipt(const std::string& tx_hash) const {
    auto body = post_json(rpc_url_, request_body("eth_getTransactionReceipt", Json::array({tx_hash})));
    if (!body) return std::unexpected(body.error());
    return rpc_reading::receipt_outcome(*body);
}

// Polls the receipt until it is final or the attempts run out. A node that does not answer uses up
// an attempt like a pending receipt does. No lock is held while it sleeps, and it sleeps only
// between attempts, so 3 attempts make 2 pauses.
std::expected<void, std::string> EvmL2Backend::settle_known(const std::string& escrow_id, const std::string& tx_hash) {
    for (uint32_t attempt = 1; attempt <= receipt_attempts_; ++attempt) {
        auto outcome = check_receipt(tx_hash);
        if (outcome && *outcome == ReceiptOutcome::Succeeded) {
            {
                std::lock_guard g(mutex_);
                // Erased only at this point, with the success receipt in hand: until then the
                // entry is the record that holds_escrow and later releases go by.
                table_.erase(escrow_id);
            }
            (void)persist();
            mw_core::log::info(kTarget, "EVM escrow {} released in {}", escrow_id, mw_core::sanitize_log(tx_hash));
            return {};
        }
        if (outcome && *outcome == ReceiptOutcome::Failed) {
            {
                std::lock_guard g(mutex_);
                // A transaction that is mined but fails moves no value and still uses up its
                // nonce. With the hash cleared, the next release signs a new transfer instead of
                // polling the failed one for ever.
                if (auto it = table_.find(escrow_id); it != table_.end()) it->second.tx_hash.reset();
            }
            (void)persist();
            return std::unexpected(
                fmt::format("EVM transfer {} mined but failed; escrow kept for a fresh retry", tx_hash));
        }
        if (attempt < receipt_attempts_) std::this_thread::sleep_for(poll_interval_);
    }
    // The hash stays in the entry, so the next release goes straight back to polling this same
    // transfer.
    return std::unexpected(
        fmt::format("EVM transfer {} unconfirmed after {} attempts; escrow kept", tx_hash, receipt_attempts_));
}

// Drops the entry of an escrow that was not paid out; no transaction is made. It refuses while a
// release is running and once a hash is on record, since the value may then already be with the
// payee.
std::expected<void, std::string> EvmL2Backend::refund_escrow(std::string_view escrow_id) {
    const std::string id(escrow_id);
    PendingTransfer entry;
    {
        std::lock_guard g(mutex_);
        auto it = table_.find(id);
        if (it == table_.end()) return std::unexpected("unknown evm escrow: " + id);
        // The release may be broadcasting right now: dropping the entry would lose its record.
        if (releasing_.contains(id))
            return std::unexpected(fmt::format("EVM escrow {} is being released; cannot refund it now", id));
        // The hash alone is enough to refuse, without asking the node: a pending transfer can
        // still be mined. After a failed receipt settle_known has cleared the hash, and a refund
        // is possible again.
        if (it->second.tx_hash)
            return std::unexpected(fmt::format(
                "EVM escrow {} already broadcast {}; cannot refund on-chain, needs manual recovery", id,
                *it->second.tx_hash));
        entry = it->second;
        if (entry.sending) releasing_.insert(id);  // kept from releases while the node is asked
    }
    if (entry.sending) {
        // A release died while broadcasting: only a transfer the node never saw may be dropped.
        ReleaseMark done{*this, id};
        // Without an answer the refund fails and the entry stays, because dropping it could lose
        // the one record of a transfer that is out.
        auto fate = sending_fate(*entry.sending);
        if (!fate) return std::unexpected(fate.error());
        if (*fate == SendingFate::Broadcast) {
            {
                std::lock_guard g(mutex_);
                if (auto it = table_.find(id); it != table_.end()) {
                    // What was learnt is kept although the refund fails: the next release finds
                    // the hash and only polls for its receipt.
                    it->second.tx_hash = entry.sending->tx_hash;
                    it->second.sending.reset();
                }
            }
            (void)persist();
            return std::unexpected(fmt::format(
                "EVM escrow {} already broadcast {}; cannot refund on-chain, needs manual recovery", id,
                entry.sending->tx_hash));
        }
    }
    {
        std::lock_guard g(mutex_);
        table_.erase(id);
    }
    (void)persist();
    mw_core::log::info(kTarget, "EVM escrow {} dropped without broadcast ({} wei never left {})", id,
                       entry.amount_wei, mw_core::sanitize_log(entry.payer));
    return {};
}

// The balance in wei at the latest block, capped at the largest 64-bit value by parse_hex_u128.
std::expected<uint64_t, std::string> EvmL2Backend::check_balance(std::string_view address) {
    return Rpc{rpc_url_}.quantity("eth_getBalance", Json::array({std::string(address), "latest"}));
}

// Writes the whole table, not a change to it. Call it without `mutex_`, which it takes itself.
// Most callers ignore the result, because the failure is logged here and the next change writes
// everything again; send_transfer must not, since its record has to be on disk before the
// broadcast.
std::expected<void, std::string> EvmL2Backend::persist() const {
    // Serialised so that an older table never lands on the disk after a newer one; the table's
    // own lock is held only for the copy.
    std::lock_guard write(persist_mutex_);
    std::filesystem::path path;
    std::string text;
    {
        std::lock_guard g(mutex_);
        // Without a store path the table lives in memory only, and that counts as success, so
        // send_transfer goes on to broadcast.
        if (!store_path_) return {};
        path = *store_path_;
        text = escrow_table_to_json(table_);
    }
    // The table in memory stays authoritative; a file that cannot be written is said once per try.
    if (auto w = mw_core::fs::write_atomic(path, text, {.mode = 0600, .create_parents = true}); !w) {
        const std::string why = fmt::format("cannot write {}: {}", path.string(), mw_core::fs::describe(w.error()));
        mw_core::log::warn(kTarget, "{}", why);
        return std::unexpected(why);
    }
    return {};
}

// Loads the saved table, turns saving on and then asks the node about unfinished transfers, so it
// may block on the network. The loaded table replaces the one in memory: call it before the first
// escrow is made.
void EvmL2Backend::with_store_path(std::filesystem::path path) {
    if (auto text = mw_core::fs::read_file(path)) {
        if (auto table = escrow_table_from_json(*text)) {
            mw_core::log::info(kTarget, "restored {} EVM escrows from disk", table->size());
            std::lock_guard g(mutex_);
            table_ = std::move(*table);
            for (const auto& [id, t] : table_) restored_.insert(id);
        } else {
            mw_core::log::warn(kTarget, "ignoring unreadable EVM escrow store");
            // The next change rewrites the file: keep what it held, it may name sent transfers.
            mw_core::damaged_file::set_aside(path, kTarget, table.error());
        }
    }
    {
        std::lock_guard g(mutex_);
        // Set only after the file has been read or set aside; a persist before that would write
        // the empty table over it.
        store_path_ = std::move(path);
    }
    reconcile_restored();
}

// Works in two passes, first the interrupted broadcasts and then all known hashes. Both copy what
// they need, ask the node without `mutex_` and look each entry up again before changing it, since
// it may have gone in the meantime.
void EvmL2Backend::reconcile_restored() {
    // Transfers a release was broadcasting when the process ended: broadcast after all (then
    // checked below with the others), lost to another transaction of their nonce, or never seen
    // (kept: the next release sends the same bytes, a refund drops them).
    std::vector<std::pair<std::string, SendingTransfer>> sending;
    size_t restored = 0;
    {
        std::lock_guard g(mutex_);
        restored = table_.size();
        for (const auto& [id, t] : table_)
            if (!t.tx_hash && t.sending) sending.emplace_back(id, *t.sending);
    }
    std::vector<std::pair<std::string, SendingFate>> fates;
    for (const auto& [id, st] : sending) {
        auto fate = sending_fate(st);
        if (!fate) {
            mw_core::log::warn(kTarget, "EVM node unreachable during escrow reconcile ({}); keeping {} restored escrows",
                               mw_core::sanitize_log(fate.error()), restored);
            // Stops at the first failure and discards the fates found so far. Nothing is lost by
            // that: the `sending` records are still in the table, and a release or refund asks
            // again.
            return;
        }
        fates.emplace_back(id, *fate);
    }
    if (!fates.empty()) {
        {
            std::lock_guard g(mutex_);
            for (const auto& [id, fate] : fates) {
                auto it = table_.find(id);
                if (it == table_.end() || !it->second.sending || fate == SendingFate::NeverSeen) continue;
                // The hash is copied out before the reset destroys it. A lost transfer skips this
                // line and ends with neither record, so its next release signs a new one.
                if (fate == SendingFate::Broadcast) it->second.tx_hash = it->second.sending->tx_hash;
                it->second.sending.reset();
            }
        }
        (void)persist();
    }

    // Taken after the first pass, so the transfers it found to be broadcast are checked for
    // receipts here as well.
    std::vector<std::pair<std::string, std::optional<std::string>>> snapshot;
    {
        std::lock_guard g(mutex_);
        for (const auto& [id, t] : table_) snapshot.emplace_back(id, t.tx_hash);
    }
    std::vector<std::string> mined, failed;
    for (const auto& [id, hash] : snapshot) {
        if (!hash) continue;
        auto outcome = check_receipt(*hash);
        if (!outcome) {
            mw_core::log::warn(kTarget, "EVM node unreachable during escrow reconcile ({}); keeping {} restored escrows",
                               mw_core::sanitize_log(outcome.error()), snapshot.size());
            // Mined escrows found before this point stay in the table too. Their hashes are on
            // record, so a later release polls them and erases them then.
            return;
        }
        if (*outcome == ReceiptOutcome::Succeeded) mined.push_back(id);
        else if (*outcome == ReceiptOutcome::Failed) failed.push_back(id);
    }
    if (mined.empty() && failed.empty()) return;
    {
        std::lock_guard g(mutex_);
        for (const auto& id : mined) table_.erase(id);
        // Failed transfers lose only their hash; the escrow itself stays, ready for a new release
        // or a refund.
        for (const auto& id : failed)
            if (auto it = table_.find(id); it != table_.end()) it->second.tx_hash.reset();
    }
    // Saved before it is said: whoever reads the line may stop the daemon at once.
    (void)persist();
    mw_core::log::info(kTarget, "reconciled {} mined and {} failed EVM escrows off disk", mined.size(), failed.size());
}

}  // namespace mw_compute::evm
