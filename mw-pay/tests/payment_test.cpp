#include "mw_pay/payment.hpp"

#include <gtest/gtest.h>

#include <regex>

using mw_compute::payment::ChainType;
using mw_compute::payment::EscrowInfo;
using mw_compute::payment::L2Network;
using mw_compute::payment::PaymentBackend;
using mw_compute::payment::PaymentChannel;
using mw_compute::payment::PaymentManager;
using mw_compute::payment::PaymentStatus;
using mw_compute::payment::SettleInfo;
using mw_core::PeerId;
using mw_core::time::UtcTime;

namespace {

PeerId pay_peer(uint8_t b) {
    PeerId::Bytes bytes{};
    bytes.fill(b);
    return PeerId(bytes);
}

// A stand-in that only names its chain; the manager never calls anything else.
class ChainOnly final : public PaymentBackend {
public:
    explicit ChainOnly(ChainType c, int tag = 0) : chain_(c), tag(tag) {}
    std::expected<EscrowInfo, std::string> create_escrow(uint64_t, std::string_view, std::string_view) override {
        return std::unexpected("unused");
    }
    std::expected<void, std::string> release_escrow(std::string_view) override { return std::unexpected("unused"); }
    std::expected<void, std::string> refund_escrow(std::string_view) override { return std::unexpected("unused"); }
    std::expected<uint64_t, std::string> check_balance(std::string_view) override { return 0; }
    ChainType chain_type() const override { return chain_; }

    ChainType chain_;
    int tag;
};

PaymentChannel channel(std::string job, uint64_t amount = 500, uint8_t payee = 2) {
    return PaymentChannel::create(std::move(job), pay_peer(1), pay_peer(payee), ChainType::lightning(), amount, "payer-acct",
                                  "payee-acct");
}

}  // namespace

TEST(PaymentStatus, NamesAreTheVariantNames) {
    const std::pair<PaymentStatus, const char*> cases[] = {
        {PaymentStatus::Open, "Open"},         {PaymentStatus::Funded, "Funded"},
        {PaymentStatus::Released, "Released"}, {PaymentStatus::Disputed, "Disputed"},
        {PaymentStatus::Refunded, "Refunded"}, {PaymentStatus::Expired, "Expired"},
    };
    for (const auto& [s, name] : cases) EXPECT_EQ(payment_status_name(s), name);
}

TEST(ChainType, AmountsCountInTheChainsOwnUnit) {
    const std::pair<const char*, const char*> cases[] = {
        {"lightning", "sats"}, {"btc-lightning", "sats"}, {"eth-base", "wei"},     {"base", "wei"},
        {"eth-arbitrum", "wei"}, {"eth-optimism", "wei"}, {"eth-polygon", "wei"}, {"solana", "lamports"}};
    for (const auto& [text, unit] : cases) {
        auto chain = ChainType::from_str(text);
        ASSERT_TRUE(chain) << text;
        EXPECT_EQ(chain->amount_unit(), unit) << text;
    }
}

TEST(PaymentChannel, MadeOpenWithAFreshUuidAndNoEscrow) {
    const auto before = UtcTime::now();
    auto a = PaymentChannel::create("job-1", pay_peer(1), pay_peer(2), ChainType::ethereum_l2(L2Network::Base), 12345,
                                    "0xpayer", "0xpayee");
    auto b = channel("job-1");
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(a.id, uuid)) << a.id;
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.job_id, "job-1");
    EXPECT_EQ(a.payer, pay_peer(1));
    EXPECT_EQ(a.payee, pay_peer(2));
    EXPECT_EQ(a.payer_account, "0xpayer");
    EXPECT_EQ(a.payee_account, "0xpayee");
    EXPECT_EQ(a.chain, ChainType::ethereum_l2(L2Network::Base));
    EXPECT_EQ(a.escrow_amount, 12345u);
    EXPECT_EQ(a.released_amount, 0u);
    EXPECT_EQ(a.status, PaymentStatus::Open);
    EXPECT_FALSE(a.escrow_id);
    EXPECT_FALSE(a.payment_details);
    EXPECT_FALSE(a.settled_at);
    EXPECT_LE(before, a.created_at);
    EXPECT_LE(a.created_at, UtcTime::now());
}

TEST(PaymentManager, OneBackendPerChainTextTheLaterReplacing) {
    PaymentManager m;
    EXPECT_EQ(m.backend_for(ChainType::lightning()), nullptr);
    auto first = std::make_shared<ChainOnly>(ChainType::ethereum_l2(L2Network::Base), 1);
    auto second = std::make_shared<ChainOnly>(ChainType::ethereum_l2(L2Network::Base), 2);
    std::weak_ptr<ChainOnly> first_seen = first;
    m.register_backend(std::move(first));
    m.register_backend(second);
    m.register_backend(std::make_shared<ChainOnly>(ChainType::lightning(), 3));
    EXPECT_TRUE(first_seen.expired()) << "the replaced backend is released";
    auto base = m.backend_for(*ChainType::from_str("base"));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(static_cast<ChainOnly&>(*base).tag, 2);
    EXPECT_EQ(static_cast<ChainOnly&>(*m.backend_for(ChainType::lightning())).tag, 3);
    EXPECT_EQ(m.backend_for(ChainType::solana()), nullptr);
    EXPECT_EQ(m.backend_for(ChainType::ethereum_l2(L2Network::Arbitrum)), nullptr);
    EXPECT_EQ(m.backend_chains(), (std::vector<std::string>{"eth-base", "lightning"}));
}

TEST(PaymentManager, InsertFundedTakesTheEscrowAndReplacesBySameId) {
    PaymentManager m;
    auto c = channel("job-1");
    const auto id = c.id;
    EXPECT_EQ(m.insert_funded(c, EscrowInfo{"esc-1", "lnbc1..."}), id);
    const auto* stored = m.get(id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->status, PaymentStatus::Funded);
    EXPECT_EQ(stored->escrow_id, "esc-1");
    EXPECT_EQ(stored->payment_details, "lnbc1...");

    c.escrow_amount = 999;
    EXPECT_EQ(m.insert_funded(c, EscrowInfo{"esc-2", "again"}), id);
    ASSERT_EQ(m.list_channels().size(), 1u);
    EXPECT_EQ(m.list_channels()[0]->escrow_amount, 999u);
    EXPECT_EQ(m.list_channels()[0]->escrow_id, "esc-2");
}

TEST(PaymentManager, MarkSettledReleasesRefundsAndIgnoresUnknownIds) {
    PaymentManager m;
    const auto a = m.insert_funded(channel("job-a", 700), {"e-a", "d-a"});
    const auto b = m.insert_funded(channel("job-b", 800), {"e-b", "d-b"});
    const auto before = m.list_channels().size();
    m.mark_settled("no-such-channel", true);
    EXPECT_EQ(m.list_channels().size(), before);
    EXPECT_EQ(m.get(a)->status, PaymentStatus::Funded);

    const UtcTime t1{1'700'000'000, 0}, t2{1'700'000'100, 500};
    m.mark_settled(b, false, t1);
    EXPECT_EQ(m.get(b)->status, PaymentStatus::Refunded);
    EXPECT_EQ(m.get(b)->released_amount, 0u);
    EXPECT_EQ(m.get(b)->settled_at, t1);

    m.mark_settled(a, true, t1);
    EXPECT_EQ(m.get(a)->status, PaymentStatus::Released);
    EXPECT_EQ(m.get(a)->released_amount, 700u);
    // Settling again is not refused: the time moves, and a refund keeps the released amount.
    m.mark_settled(a, false, t2);
    EXPECT_EQ(m.get(a)->status, PaymentStatus::Refunded);
    EXPECT_EQ(m.get(a)->released_amount, 700u);
    EXPECT_EQ(m.get(a)->settled_at, t2);
}

TEST(PaymentManager, LooksAtTheFirstChannelOfAJobOnly) {
    PaymentManager m;
    EXPECT_FALSE(m.settle_info("job-1"));
    EXPECT_EQ(m.for_job("job-1"), nullptr);
    EXPECT_TRUE(m.job_channels("job-1").empty());

    auto first = channel("job-1", 100, 2);
    auto second = channel("job-1", 200, 3);
    const auto first_id = m.insert_funded(first, {"e1", "d1"});
    m.insert_funded(channel("job-2", 300), {"e3", "d3"});
    const auto second_id = m.insert_funded(second, {"e2", "d2"});

    ASSERT_NE(m.for_job("job-1"), nullptr);
    EXPECT_EQ(m.for_job("job-1")->id, first_id);
    EXPECT_EQ(m.settle_info("job-1"), (SettleInfo{first_id, ChainType::lightning(), "e1"}));
    auto copies = m.job_channels("job-1");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].id, first_id);
    EXPECT_EQ(copies[1].id, second_id);
    EXPECT_EQ(copies[1].payee, pay_peer(3));

    std::vector<std::string> order;
    for (const auto* c : m.list_channels()) order.push_back(c->job_id);
    EXPECT_EQ(order, (std::vector<std::string>{"job-1", "job-2", "job-1"}));

    // The first one settled: none, though the second still holds an open escrow.
    m.mark_settled(first_id, true);
    EXPECT_FALSE(m.settle_info("job-1"));
    m.mark_settled(m.for_job("job-2")->id, false);
    EXPECT_FALSE(m.settle_info("job-2"));
}

TEST(PaymentBackend, DefaultsCannotTellFundingAndRefuseInvoices) {
    ChainOnly optimism(ChainType::ethereum_l2(L2Network::Optimism));
    auto funded = optimism.escrow_funded("whatever");
    ASSERT_TRUE(funded);
    EXPECT_FALSE(funded->has_value());
    auto paid = optimism.pay_invoice("lnbc1", 10);
    ASSERT_FALSE(paid);
    EXPECT_EQ(paid.error(), "direct invoice payment not supported on eth-optimism");
}
