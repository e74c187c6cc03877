// Reading JSON-RPC answers and the escrow store file of the EVM backend. The flows against a
// real chain are in tests/e2e/test_evm_payments.py.
#include <gtest/gtest.h>

#include <limits>

#include "../../mw-core/tests/test_env.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/lock_rule.hpp"
#include "mw_pay/evm_backend.hpp"
#include "mw_pay/evm_signer.hpp"

namespace {

using namespace mw_compute::evm;
// Serves both as the exact value of sixteen f digits and as the result for larger quantities that
// are cut down to 64 bits.
constexpr uint64_t kWeiMax = std::numeric_limits<uint64_t>::max();

TEST(EvmQuantity, ReadsHexQuantities) {
    struct Case {
        const char* text;
        // Holding either a value or an error text lets one comparison cover successes and
        // failures, including the exact wording.
        std::expected<uint64_t, std::string> want;
    };
    // One lower-case 0x is dropped if present, then a single plus sign is accepted before the
    // digits. Thus 0x+ff is 255, while 0X1 fails because X is no digit. Values from 2^64 up to
    // 2^128 - 1 become the largest 64-bit value; 2^128, a 1 with 32 zeros, is an error instead of
    // being cut down.
    const Case cases[] = {
        {"0xa4b1", 42161},
        {"0x2105", 8453},
        {"0xA4B1", 42161},
        {"a4b1", 42161},
        {"0x+ff", 255},
        {"0x0", 0},
        {"0xffffffffffffffff", kWeiMax},
        // beyond 64 bits but within 128: the largest 64-bit value
        {"0x10000000000000000", kWeiMax},
        {"0xffffffffffffffffffffffffffffffff", kWeiMax},
        {"0x", std::unexpected("empty quantity")},
        {"", std::unexpected("empty quantity")},
        {"0x100000000000000000000000000000000", std::unexpected("number too large to fit in target type")},
        {"0X1", std::unexpected("invalid digit found in string")},
        {"0x+", std::unexpected("invalid digit found in string")},
        {"0x++1", std::unexpected("invalid digit found in string")},
        {"0x-1", std::unexpected("invalid digit found in string")},
        {"0x12g", std::unexpected("invalid digit found in string")},
    };
    for (const auto& c : cases) EXPECT_EQ(rpc_reading::quantity_text(c.text), c.want) << c.text;
}

TEST(EvmRpcAnswer, ResultOrError) {
    using rpc_reading::NoResult;
    // Builds the failure to compare with, so both the code and the text have to match.
    auto no = [](NoResult code, std::string text) { return mw_core::fail(code, std::move(text)); };
    EXPECT_EQ(rpc_reading::result_of("eth_chainId", R"({"jsonrpc":"2.0","id":1,"result":"0xa4b1"})"), "\"0xa4b1\"");
    // A result of null is still an answer, returned as the text null. It must stay distinct from a
    // body with no result member, which is Missing.
    EXPECT_EQ(rpc_reading::result_of("eth_getTransactionReceipt", R"({"id":1,"result":null})"), "null");
    // An error member takes precedence over a result that is also present, and its JSON is carried
    // into the message in compact form.
    EXPECT_EQ(rpc_reading::result_of("eth_gasPrice", R"({"id":1,"error":{"code":-32000,"message":"down"},"result":"0x1"})"),
              no(NoResult::Refused, R"(evm rpc eth_gasPrice failed: {"code":-32000,"message":"down"})"));
    // The presence of the error key decides, not its value: even null counts as a refusal.
    EXPECT_EQ(rpc_reading::result_of("eth_gasPrice", R"({"id":1,"error":null})"),
              no(NoResult::Refused, "evm rpc eth_gasPrice failed: null"));
    EXPECT_EQ(rpc_reading::result_of("eth_chainId", R"({"id":1})"), no(NoResult::Missing, "evm rpc eth_chainId missing result"));
    // Valid JSON that is not an object is reported as Missing, not as Undecodable.
    EXPECT_EQ(rpc_reading::result_of("eth_chainId", R"([1])"), no(NoResult::Missing, "evm rpc eth_chainId missing result"));
    auto html = rpc_reading::result_of("eth_chainId", "<html>bad gateway</html>");
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().code, NoResult::Undecodable);
    // The text after this prefix is the parser's own detail, so the test does not pin it.
    EXPECT_TRUE(html.error().message.starts_with("error decoding response body: ")) << html.error().message;
}

TEST(EvmReceipt, OutcomeOfAnswer) {
    using enum ReceiptOutcome;
    struct Case {
        const char* body;
        ReceiptOutcome want;
    };
    // The status must be a string and is read as a number, with or without a prefix: 1 is
    // Succeeded and 0 is Failed. Unlike quantity_text, this accepts 0X1. Other statuses, a missing
    // receipt and an error answer are Pending, so a doubtful answer does not declare a transfer
    // failed.
    const Case cases[] = {
        {R"({"id":1,"result":{"status":"0x1","transactionHash":"0xab"}})", Succeeded},
        {R"({"id":1,"result":{"status":"0X1"}})", Succeeded},
        {R"({"id":1,"result":{"status":"1"}})", Succeeded},
        {R"({"id":1,"result":{"status":"0x0"}})", Failed},
        {R"({"id":1,"result":{"status":"0x00"}})", Failed},
        {R"({"id":1,"result":{"status":"0x2"}})", Pending},
        {R"({"id":1,"result":{"status":"0x"}})", Pending},
        {R"({"id":1,"result":{"status":"0xzz"}})", Pending},
        {R"({"id":1,"result":{"status":1}})", Pending},
        {R"({"id":1,"result":{}})", Pending},
        {R"({"id":1,"result":null})", Pending},
        {R"({"id":1})", Pending},
        {R"({"id":1,"error":{"code":-1},"result":{"status":"0x1"}})", Pending},
    };
    for (const auto& c : cases) EXPECT_EQ(rpc_reading::receipt_outcome(c.body), c.want) << c.body;
    // A body that is not JSON yields no outcome at all, which callers can tell apart from Pending.
    EXPECT_FALSE(rpc_reading::receipt_outcome("not json").has_value());
}

TEST(EvmEscrowStore, WritesCompactRecordsInDeclaredOrder) {
    EscrowTable t;
    // The last two fields are both absent here but are written differently: the missing hash
    // appears as null, while the missing transfer being sent leaves no key.
    t["1b4e28ba-2fa1-4d2f-883f-0016d3cca427"] = {"0xaa", "0xBB", 1000, std::nullopt, std::nullopt};
    // The largest 64-bit amount has to be written as a plain integer with all its digits; a double
    // could not hold it.
    t["9c858901-8a57-4791-81fe-4c455b099bc9"] = {"me", "0xcc", 18446744073709551615u, "0xfeed", std::nullopt};
    EXPECT_EQ(escrow_table_to_json(t),
              R"({"1b4e28ba-2fa1-4d2f-883f-0016d3cca427":{"payer":"0xaa","payee":"0xBB","amount_wei":1000,"tx_hash":null},)"
              R"("9c858901-8a57-4791-81fe-4c455b099bc9":{"payer":"me","payee":"0xcc","amount_wei":18446744073709551615,"tx_hash":"0xfeed"}})");
    EXPECT_EQ(escrow_table_to_json({}), "{}");
    EXPECT_EQ(escrow_table_from_json(escrow_table_to_json(t)), t);
}

TEST(EvmEscrowStore, ReadsWhatOthersWrote) {
    // Spaces, other keys, a missing hash: all read.
    auto t = escrow_table_from_json(R"({ "a": {"tx_hash": "0x1", "amount_wei": 5, "payee": "0xp", "payer": "x", "note": 1},
                                         "b": {"payer": "y", "payee": "0xq", "amount_wei": 0} })");
    ASSERT_TRUE(t.has_value()) << t.error();
    ASSERT_EQ(t->size(), 2u);
    // Members are found by name, since this record lists them in another order than the writer
    // does.
    EXPECT_EQ(t->at("a"), (PendingTransfer{"x", "0xp", 5, "0x1", std::nullopt}));
    EXPECT_EQ(t->at("b"), (PendingTransfer{"y", "0xq", 0, std::nullopt, std::nullopt}));
    EXPECT_EQ(escrow_table_from_json("{}").value().size(), 0u);

    // Payer, payee and amount are required, and a hash that is present must be a string. A
    // repeated id is refused as well, because amounts 5 and 6 give no ground for choosing one of
    // the records.
    for (const char* bad : {R"({"a":{"payee":"0xp","amount_wei":5}})", R"({"a":{"payer":"x","amount_wei":5}})",
                            R"({"a":{"payer":"x","payee":"0xp"}})", R"({"a":{"payer":"x","payee":"0xp","amount_wei":-1}})",
                            R"({"a":{"payer":"x","payee":"0xp","amount_wei":"5"}})",
                            R"({"a":{"payer":"x","payee":"0xp","amount_wei":5,"tx_hash":7}})", R"([])", R"({"a":1})",
                            "{", R"({"a":{"payer":"x","payee":"0xp","amount_wei":5},"a":{"payer":"x","payee":"0xp","amount_wei":6}})"})
        EXPECT_FALSE(escrow_table_from_json(bad).has_value()) << bad;
}

TEST(EvmEscrowStore, TransferBeingSentIsWrittenAfterTheRecordAndReadBack) {
    EscrowTable t;
    // This is the state between signing and a recorded hash: the outer tx_hash is still absent
    // while the nested record has its own hash, nonce and raw bytes.
    t["e"] = {"me", "0xcc", 7, std::nullopt, SendingTransfer{.nonce = 3, .tx_hash = "0xab", .raw = "0xf86c"}};
    EXPECT_EQ(escrow_table_to_json(t),
              R"({"e":{"payer":"me","payee":"0xcc","amount_wei":7,"tx_hash":null,"sending":{"nonce":3,"tx_hash":"0xab","raw":"0xf86c"}}})");
    EXPECT_EQ(escrow_table_from_json(escrow_table_to_json(t)), t);
    // An explicit null means the same as leaving the key out, as it does for tx_hash.
    EXPECT_EQ(escrow_table_from_json(R"({"e":{"payer":"me","payee":"0xcc","amount_wei":7,"sending":null}})").value().at("e").sending,
              std::nullopt);
    // A nested record that is present must be usable: a wrong container, a missing nonce, a
    // missing hash and a raw value that is no string each make the read fail.
    for (const char* bad : {R"({"e":{"payer":"x","payee":"0xp","amount_wei":5,"sending":1}})",
                            R"({"e":{"payer":"x","payee":"0xp","amount_wei":5,"sending":{"tx_hash":"0x1","raw":"0x2"}}})",
                            R"({"e":{"payer":"x","payee":"0xp","amount_wei":5,"sending":{"nonce":1,"raw":"0x2"}}})",
                            R"({"e":{"payer":"x","payee":"0xp","amount_wei":5,"sending":{"nonce":1,"tx_hash":"0x1","raw":2}}})"})
        EXPECT_FALSE(escrow_table_from_json(bad).has_value()) << bad;
}

TEST(EvmNetworks, ChainIdsAndStoreNames) {
    // The chain id is part of what gets signed, so a wrong number here would produce transfers
    // that the intended network rejects.
    EXPECT_EQ(chain_id_of(L2Network::Arbitrum), 42161u);
    EXPECT_EQ(chain_id_of(L2Network::Optimism), 10u);
    EXPECT_EQ(chain_id_of(L2Network::Base), 8453u);
    EXPECT_EQ(chain_id_of(L2Network::Polygon), 137u);
    // These names tie a network to its stored escrows; after a rename, a node would look past the
    // escrows it saved before.
    EXPECT_EQ(escrow_store_name(L2Network::Polygon), "evm_escrows_polygon.json");
    EXPECT_EQ(escrow_store_name(L2Network::Optimism), "evm_escrows_optimism.json");
}

}  // namespace

namespace {

// Kept at namespace level because the handler is a plain function and has no object to store
// results in.
std::vector<std::string> escrow_breaches;
void record_escrow_breach(std::string_view lock, std::string_view work) {
    // Copies the text, since the views need not stay valid after the handler returns.
    escrow_breaches.push_back(std::string(lock) + ": " + std::string(work));
}

}  // namespace

TEST(EvmEscrowStore, WrittenOutsideTheTableLock) {
    mw_test::TempDir dir;
    const auto store = dir.path() / "evm_escrows_base.json";
    // The store has to exist before the backend is pointed at it, as the escrows under test come
    // from this file and not from create_escrow.
    ASSERT_TRUE(mw_core::fs::write_atomic(
        store, std::string_view(R"({"e1":{"payer":"me","payee":"0xcc","amount_wei":7,"tx_hash":null},)"
                                R"("e2":{"payer":"me","payee":"0xdd","amount_wei":8,"tx_hash":null}})")));
    escrow_breaches.clear();
    // The handler is shared by the whole process, so the previous one is kept and put back after
    // the refund.
    auto previous = mw_core::lock_rule::set_breach_handler(record_escrow_breach);
    // Nothing was sent for either escrow, so neither start nor refund asks the (absent) node.
    auto backend = EvmL2Backend::create(L2Network::Base, "http://127.0.0.1:1",
                                        std::make_shared<CommandSigner>("false", "0x00000000000000000000000000000000000000aa"));
    // The signer command is false, which fails whenever it runs, so a refund that tried to sign
    // something could not succeed.
    ASSERT_TRUE(backend) << backend.error();
    (*backend)->with_store_path(store);
    ASSERT_TRUE((*backend)->holds_escrow("e1"));
    EXPECT_TRUE((*backend)->refund_escrow("e1"));
    mw_core::lock_rule::set_breach_handler(previous);
    // front() is evaluated only when the check fails, and then the list has an element.
    EXPECT_TRUE(escrow_breaches.empty()) << escrow_breaches.front();
    // The refund removes e1 from the file and leaves e2 as it was, which shows that the store was
    // rewritten and not just the table in memory.
    EXPECT_EQ(mw_core::fs::read_file(store).value(),
              R"({"e2":{"payer":"me","payee":"0xdd","amount_wei":8,"tx_hash":null}})");
}
