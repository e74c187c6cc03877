// The Lightning backend's own rules over a scripted transport: the escrow store's format, the
// reconcile of restored escrows, the payer's cap and fee limit, and failed calls that change
// nothing. The wire side is tested end to end against the stand-in LND.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "../../mw-core/tests/test_env.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"
#include "mw_pay/lnd_backend.hpp"

namespace ln = mw_compute::lightning;

namespace {

// One repeated byte makes a hash easy to tell apart in a failure and easy to write as hex: 0xaa
// gives 64 times the letter a.
ln::Hash32 filled(uint8_t b) {
    ln::Hash32 h;
    h.fill(b);
    return h;
}

// Answers from queues; records what it was asked.
struct ScriptedTransport : ln::LndTransport {
    // Held in lookup_state over both the queue and the record, so that the n-th answer belongs to
    // the n-th recorded hash.
    std::mutex m;
    // One answer is used up per look-up, in order. A test must queue at least as many as the
    // backend will ask for, since front() on an empty deque is undefined.
    std::deque<ln::LndResult<ln::InvoiceState>> lookups;
    std::vector<ln::Hash32> looked_up;
    // While set, adding an invoice fails with this error; the other calls are not affected.
    std::optional<ln::LndError> add_error;
    std::vector<std::pair<uint64_t, int64_t>> payments;  // timeout, fee limit

    ln::LndResult<std::string> add_hold_invoice(std::string_view, const ln::Hash32&, uint64_t value, uint64_t,
                                                uint64_t) override {
        if (add_error) return std::unexpected(*add_error);
        // One satoshi is ten nano-bitcoin, so 42 sats become "lnbcrt420n1pqq" and the request
        // states the amount that was asked for.
        return "lnbcrt" + std::to_string(value * 10) + "n1pqq";
    }
    ln::LndResult<ln::InvoiceState> lookup_state(const ln::Hash32& h) override {
        std::lock_guard l(m);
        looked_up.push_back(h);
        auto r = lookups.front();
        lookups.pop_front();
        return r;
    }
    ln::LndResult<void> settle(const ln::Hash32&) override { return {}; }
    ln::LndResult<void> cancel(const ln::Hash32&) override { return {}; }
    ln::LndResult<std::string> initiate_payment(std::string_view, uint64_t timeout, int64_t fee) override {
        payments.emplace_back(timeout, fee);
        // The payment hash in hex, the same bytes as filled(0xaa), which the tracking test looks
        // for later.
        return std::string(64, 'a');
    }
    // Works like the look-up queue: one answer per call, and a test queues as many as it expects
    // to be asked for.
    std::deque<ln::LndResult<ln::PaymentUpdate>> tracked;
    std::vector<ln::Hash32> tracked_hashes;
    ln::LndResult<ln::PaymentUpdate> track_payment(const ln::Hash32& h) override {
        tracked_hashes.push_back(h);
        auto r = tracked.front();
        tracked.pop_front();
        return r;
    }
    ln::LndResult<uint64_t> channel_balance() override { return 0; }
};

// Written by hand in the store's exact form, without spaces and in fixed key order, because it
// serves both as input and as the expected text of whole files.
std::string entry_json(uint8_t hash, uint8_t pre, uint64_t amount) {
    return "{\"payment_hash\":\"" + mw_core::hex::encode(filled(hash)) + "\",\"preimage\":\"" +
           mw_core::hex::encode(filled(pre)) + "\",\"amount_sats\":" + std::to_string(amount) + "}";
}

}  // namespace

TEST(LndEscrowStore, WritesCompactEntriesWithFixedKeyOrder) {
    ln::HoldInvoiceTable t{{"e1", {filled(0xab), filled(0x01), 5}}};
    EXPECT_EQ(ln::hold_invoices_to_json(t), "{\"e1\":" + entry_json(0xab, 0x01, 5) + "}");
    EXPECT_EQ(ln::hold_invoices_to_json({}), "{}");
}

TEST(LndEscrowStore, ReadsEveryAcceptedFormAndRefusesTheRest) {
    const std::string h = mw_core::hex::encode(filled(0xab)), p = mw_core::hex::encode(filled(0x01));
    std::string upper = h;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An entry may be an object with its keys in any order and extra keys ignored, or an array of
    // hash, preimage and amount in that order. Refused are a hash of 31 bytes, digits that are not
    // hex, a missing member in either form, a top level that is no object, and broken JSON.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"{\"e\":{\"amount_sats\":5,\"x\":1,\"preimage\":\"" + p + "\",\"payment_hash\":\"" + h + "\"}}", true},
        {"{\"e\":[\"" + h + "\",\"" + p + "\",5]}", true},
        {"{\"e\":[\"" + upper + "\",\"" + p + "\",5]}", true},
        {"{\"e\":{\"payment_hash\":\"" + h.substr(2) + "\",\"preimage\":\"" + p + "\",\"amount_sats\":5}}", false},
        {"{\"e\":{\"payment_hash\":\"zz" + h.substr(2) + "\",\"preimage\":\"" + p + "\",\"amount_sats\":5}}", false},
        {"{\"e\":{\"payment_hash\":\"" + h + "\",\"amount_sats\":5}}", false},
        {"{\"e\":[\"" + h + "\",\"" + p + "\"]}", false},
        {"[]", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        auto t = ln::hold_invoices_from_json(c.text);
        ASSERT_EQ(t.has_value(), c.ok) << c.text;
        if (c.ok) {
            // The accepted forms must all yield the same entry, so upper-case hex and the array
            // form lose nothing.
            EXPECT_EQ(t->at("e"), (ln::HoldInvoice{filled(0xab), filled(0x01), 5})) << c.text;
        }
    }
    // substr(2) cuts two digits, which is one byte, leaving 31.
    EXPECT_EQ(ln::hold_invoices_from_json("{\"e\":[\"" + h.substr(2) + "\",\"" + p + "\",5]}").error(),
              "expected 32 bytes");
}

TEST(LndPaymentRequest, AmountOfTheHumanReadablePart) {
    // One bitcoin is 100,000,000 satoshis, 10^11 millisatoshis.
    struct Case {
        const char* request;
        // Empty means a valid request that states no amount, which is different from the errors
        // checked after the loop.
        std::optional<uint64_t> msat;
    } cases[] = {{"lnbc2500u1pvjluez", 250'000'000},  {"lnbc20m1pvjluez", 2'000'000'000},
                 {"lntb1500n1pqq", 150'000},          {"lnbcrt10p1pqq", 1},
                 {"LNBC1PVJLUEZ", std::nullopt},      {"lnbc1pvjluez", std::nullopt},
                 {"lnbcrt3200n1pzyf", 320'000},       {"lnbc999999999999999m1pqq", UINT64_MAX}};
    // The letter scales the number: 2500u is 2500 millionths of a bitcoin, so 250,000 sats or
    // 250,000,000 msat, and 10p is exactly 1 msat. In "lnbc1pvjluez" the 1 is the separator and no
    // amount. The last case would be about 10^23 msat, beyond 64 bits, and is held at UINT64_MAX
    // instead of wrapping round.
    for (const auto& c : cases) {
        auto a = ln::bolt11_amount_msat(c.request);
        ASSERT_TRUE(a.has_value()) << c.request << ": " << a.error();
        EXPECT_EQ(*a, c.msat) << c.request;
    }
    // 15p would be 1.5 msat.
    EXPECT_FALSE(ln::bolt11_amount_msat("lnbcrt15p1pqq").has_value());  // not a whole millisatoshi
    EXPECT_FALSE(ln::bolt11_amount_msat("lnbc2ta1pqq").has_value());    // letters after the amount
    EXPECT_FALSE(ln::bolt11_amount_msat("bitcoin:abc").has_value());
}

TEST(LndBackend, FeeLimitAndTimeOutOfPayments) {
    auto t = std::make_shared<ScriptedTransport>();
    ln::LndConfig config;
    // An unusual value, so that finding it as the payment's timeout shows it came from the
    // configuration.
    config.invoice_expiry_secs = 777;
    auto b = ln::LndBackend::with_transport(config, t);
    // The fee limit is one percent of the cap, rounded down but at least 1: 250 gives 2, and 99
    // gives 0, raised to 1. It follows the cap and not the invoice, which is 99 sats every time. A
    // cap equal to the amount is accepted.
    for (auto [cap, fee] : {std::pair<uint64_t, int64_t>{150, 1}, {250, 2}, {99, 1}, {10'000, 100}}) {
        ASSERT_TRUE(b->pay_invoice("lnbcrt990n1pqq" /* 99 sats */, cap).has_value()) << cap;
        EXPECT_EQ(t->payments.back(), std::make_pair(uint64_t{777}, fee)) << cap;
    }
    // One sat below the amount is refused before the transport is called, so the count below stays
    // at four.
    EXPECT_FALSE(b->pay_invoice("lnbcrt990n1pqq", 98).has_value());
    EXPECT_EQ(t->payments.size(), 4u);
}

TEST(LndBackend, PaymentInFlightThatFailsLaterIsReportedFailed) {
    auto t = std::make_shared<ScriptedTransport>();
    auto b = ln::LndBackend::with_transport(ln::LndConfig{}, t);
    // A request never paid here: nothing to ask the node.
    EXPECT_EQ(b->payment_failure("lnbcrt990n1pqq").value(), std::nullopt);
    EXPECT_TRUE(t->tracked_hashes.empty());

    ASSERT_TRUE(b->pay_invoice("lnbcrt990n1pqq", 100).has_value());
    // The first number is the status, the second the failure reason: 1 leaves the payment in
    // flight, 3 ends it as failed, and reason 2 is reported as NO_ROUTE.
    t->tracked.push_back(ln::PaymentUpdate{1, 0});
    t->tracked.push_back(std::unexpected(ln::LndError{ln::LndReach::Unreached, "connection refused"}));
    t->tracked.push_back(ln::PaymentUpdate{3, 2});
    EXPECT_EQ(b->payment_failure("lnbcrt990n1pqq").value(), std::nullopt);  // still in flight
    // An unreachable node says nothing about the payment. The error is passed on and the payment
    // stays tracked, or the next call would not ask again.
    EXPECT_EQ(b->payment_failure("lnbcrt990n1pqq").error(), "connection refused");
    EXPECT_EQ(b->payment_failure("lnbcrt990n1pqq").value(), std::optional<std::string>("lightning payment failed: NO_ROUTE"));
    ASSERT_EQ(t->tracked_hashes.size(), 3u);
    EXPECT_EQ(t->tracked_hashes[0], filled(0xaa));  // the hash the payment's first update named
    // Once it has ended the node is not asked again.
    EXPECT_EQ(b->payment_failure("lnbcrt990n1pqq").value(), std::nullopt);
    // Nothing is left in the queue either, so a further question would have no answer to take.
    EXPECT_EQ(t->tracked_hashes.size(), 3u);
    // A reason without a name of its own still gives a readable text.
    EXPECT_EQ(ln::payment_failure_text(6), "lightning payment failed: UNKNOWN");
}

TEST(LndBackend, ReconcileDropsFinishedKeepsTheRestAndStopsOnlyWhenUnreachable) {
    mw_test::TempDir dir;
    const auto path = dir.path() / "lnd_escrows.json";
    // Hashes 1 to 4 pair with preimages 11 to 14, so a mixed-up entry would show in the
    // comparisons of the file.
    const std::string store = "{\"a\":" + entry_json(1, 11, 1) + ",\"b\":" + entry_json(2, 12, 2) + ",\"c\":" +
                              entry_json(3, 13, 3) + ",\"d\":" + entry_json(4, 14, 4) + "}";
    using S = ln::InvoiceState;
    {
        // b cannot be answered for: a and c are still looked up and dropped, b and d kept.
        ASSERT_TRUE(mw_core::fs::write_atomic(path, store).has_value());
        auto t = std::make_shared<ScriptedTransport>();
        // Answers are taken in the order a, b, c, d. Answered marks an error the node itself gave,
        // which concerns one invoice and does not end the run.
        t->lookups = {S::Settled, std::unexpected(ln::LndError{ln::LndReach::Answered, "unable to locate invoice"}), S::Canceled,
                      S::Accepted};
        auto b = ln::LndBackend::with_transport({}, t);
        // Setting the path loads the store and reconciles it before returning, so the answers must
        // be queued by now.
        b->with_store_path(path);
        EXPECT_EQ(t->looked_up.size(), 4u);
        auto left = b->escrows();
        EXPECT_EQ(left.size(), 2u);
        EXPECT_TRUE(left.contains("b") && left.contains("d"));
        // The file is rewritten too, or the finished escrows would come back at the next start.
        EXPECT_EQ(*mw_core::fs::read_file(path), "{\"b\":" + entry_json(2, 12, 2) + ",\"d\":" + entry_json(4, 14, 4) + "}");
    }
    {
        // The node unreachable at the second look-up: nothing removed, the store untouched.
        ASSERT_TRUE(mw_core::fs::write_atomic(path, store).has_value());
        auto t = std::make_shared<ScriptedTransport>();
        // Two answers are enough, because Unreached must end the run before c is looked up.
        t->lookups = {S::Settled, std::unexpected(ln::LndError{ln::LndReach::Unreached, "Connection refused"})};
        auto b = ln::LndBackend::with_transport({}, t);
        b->with_store_path(path);
        EXPECT_EQ(t->looked_up.size(), 2u);
        // Even a, already answered as settled, is kept: removals take effect only when the run
        // gets to its end.
        EXPECT_EQ(b->escrows().size(), 4u);
        EXPECT_EQ(*mw_core::fs::read_file(path), store);
    }
}

TEST(LndBackend, NewEscrowIsStoredPrivatelyAndAFailedOneChangesNothing) {
    mw_test::TempDir dir;
    const auto path = dir.path() / "sub" / "lnd_escrows.json";
    auto t = std::make_shared<ScriptedTransport>();
    auto b = ln::LndBackend::with_transport({}, t);
    b->with_store_path(path);  // missing: no look-up
    EXPECT_TRUE(t->looked_up.empty());
    auto e = b->create_escrow(42, "p", "q");
    ASSERT_TRUE(e.has_value());
    const auto entry = b->escrows().at(e->escrow_id);
    // The invoice is locked to the SHA-256 of the preimage. If the stored pair did not match, the
    // preimage could not settle it.
    EXPECT_EQ(entry.payment_hash, mw_core::crypto::sha256(std::span<const uint8_t>(entry.preimage)));
    // The file holds preimages, so its owner alone may read it. Its directory did not exist before
    // and was made on the first write.
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto before = *mw_core::fs::read_file(path);

    t->add_error = ln::LndError{ln::LndReach::Answered, "lnd status UNKNOWN (2): boom"};
    EXPECT_EQ(b->create_escrow(1, "p", "q").error(), "lnd status UNKNOWN (2): boom");
    // The failed escrow must leave no entry in memory or in the file, since no invoice stands
    // behind it.
    EXPECT_EQ(b->escrows().size(), 1u);
    EXPECT_EQ(*mw_core::fs::read_file(path), before);
    EXPECT_EQ(b->release_escrow("nope").error(), "unknown lnd escrow: nope");
}

namespace {

TEST(LndBackend, RestoredEscrowsAreThoseReadAtStartThatAreStillHeld) {
    mw_test::TempDir dir;
    const auto path = dir.path() / "lnd_escrows.json";
    ASSERT_TRUE(mw_core::fs::write_atomic(path, "{\"a\":" + entry_json(1, 11, 1) + ",\"b\":" + entry_json(2, 12, 2) + "}")
                    .has_value());
    using S = ln::InvoiceState;
    auto t = std::make_shared<ScriptedTransport>();
    t->lookups = {S::Settled, S::Accepted};  // a finished while the daemon was down
    auto b = ln::LndBackend::with_transport({}, t);
    b->with_store_path(path);
    // Only b is listed: a was settled and dropped while the store was being loaded.
    EXPECT_EQ(b->restored_escrows(), std::vector<std::string>{"b"});
    // Opened by this process: not a restored one. A refunded one is no longer held.
    ASSERT_TRUE(b->create_escrow(5, "p", "q").has_value());
    EXPECT_EQ(b->restored_escrows(), std::vector<std::string>{"b"});
    // A restored escrow can be refunded by its stored id, like one opened by this process.
    ASSERT_TRUE(b->refund_escrow("b").has_value());
    EXPECT_TRUE(b->restored_escrows().empty());
}

}  // namespace
