// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "mw_pay/offer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "offer_vectors.hpp"

using namespace mw_compute;
using mw_compute::offer::ComputeOffer;
using mw_compute::payment::ChainType;
using mw_compute::payment::L2Network;
using mw_core::time::UtcTime;

TEST(ChainType, ParsesExactNamesAndPrintsTheChainName) {
    struct Case {
        // The text may be one of several spellings, while the name is the single one printed:
        // "btc-lightning" and "lightning" both print "lightning".
        const char* text;
        ChainType chain;
        const char* name;
    };
    const Case cases[] = {
        {"lightning", ChainType::lightning(), "lightning"},
        {"btc-lightning", ChainType::lightning(), "lightning"},
        {"arbitrum", ChainType::ethereum_l2(L2Network::Arbitrum), "eth-arbitrum"},
        {"eth-optimism", ChainType::ethereum_l2(L2Network::Optimism), "eth-optimism"},
        {"base", ChainType::ethereum_l2(L2Network::Base), "eth-base"},
        {"eth-polygon", ChainType::ethereum_l2(L2Network::Polygon), "eth-polygon"},
        {"sol", ChainType::solana(), "solana"},
        {"solana", ChainType::solana(), "solana"},
    };
    for (const auto& c : cases) {
        auto parsed = ChainType::from_str(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.chain) << c.text;
        EXPECT_EQ(parsed->to_string(), c.name);
        // Printed names must be accepted as input, or a chain written out by one side could not be
        // read by the other.
        EXPECT_EQ(ChainType::from_str(parsed->to_string()), parsed) << "the name reads back";
    }
    // Input is neither trimmed nor changed in case, and the "eth-" prefix counts only before a
    // known network. The message repeats the input as given, so for an empty one it ends after the
    // colon and space.
    for (const char* bad : {"Lightning", " lightning", "eth-", "eth-solana", "ethereum", ""})
        EXPECT_EQ(ChainType::from_str(bad).error(), std::string("unknown chain: ") + bad);
}

TEST(ChainType, JsonFormIsTheVariantName) {
    EXPECT_EQ(ChainType::lightning().to_json(), R"("BitcoinLightning")");
    EXPECT_EQ(ChainType::solana().to_json(), R"("Solana")");
    EXPECT_EQ(ChainType::ethereum_l2(L2Network::Base).to_json(), R"({"EthereumL2":"Base"})");

    struct Case {
        const char* json;
        // Empty marks JSON that has to be refused.
        std::optional<ChainType> chain;
    };
    const Case cases[] = {
        {R"("BitcoinLightning")", ChainType::lightning()},
        {R"({"BitcoinLightning":null})", ChainType::lightning()},
        {R"({"Solana":null})", ChainType::solana()},
        {R"({"EthereumL2":"Polygon"})", ChainType::ethereum_l2(L2Network::Polygon)},
        {R"("EthereumL2")", std::nullopt},
        {R"({"EthereumL2":null})", std::nullopt},
        {R"({"EthereumL2":"base"})", std::nullopt},
        {R"("lightning")", std::nullopt},
        {R"({"Solana":1})", std::nullopt},
        {R"({"Solana":null,"BitcoinLightning":null})", std::nullopt},
        {R"(["Solana"])", std::nullopt},
    };
    // A chain without data may be a bare string or an object with null. EthereumL2 must carry a
    // network, spelled exactly, so "base" fails where "Base" would pass. An object has to hold a
    // single key, and the names used by from_str are not accepted here.
    for (const auto& c : cases) {
        auto r = ChainType::from_json(c.json);
        if (c.chain) {
            ASSERT_TRUE(r) << c.json << ": " << r.error().message;
            EXPECT_EQ(*r, *c.chain) << c.json;
        } else {
            EXPECT_FALSE(r) << c.json;
        }
    }
}

TEST(ComputeOffer, MadeFromAVerifiedMessage) {
    const auto msg = offer_vectors::offer_a17();
    // The odd 250 nanoseconds show below that the expiry keeps the fraction of the second.
    const UtcTime now{1700000000, 250};

    // The nonce scores exactly 17 bits: 18 is refused, 17 and anything up to the floor of 16 pass.
    EXPECT_FALSE(ComputeOffer::from_message_with_bits(msg, 18, now));
    for (uint8_t bits : {17, 16, 1, 0}) EXPECT_TRUE(ComputeOffer::from_message_with_bits(msg, bits, now)) << int(bits);

    auto o = ComputeOffer::from_message_with_bits(msg, 17, now);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->worker_id.to_string(), offer_vectors::kKeyA);
    EXPECT_EQ(o->cpu_cores, 8u);
    EXPECT_EQ(o->ram_mb, 16384u);
    EXPECT_EQ(o->disk_mb, 100000u);
    EXPECT_TRUE(o->has_gpu);
    EXPECT_EQ(o->hourly_rate_sats, 1000u);
    EXPECT_EQ(o->max_concurrent_jobs, 2u);
    // "dogecoin" names no chain and is dropped; the order stays.
    EXPECT_EQ(o->accepted_chains, (std::vector{ChainType::lightning(), ChainType::ethereum_l2(L2Network::Base)}));
    // From here to the job count are the values a new offer starts with: no addresses, no load,
    // available and nothing completed.
    EXPECT_TRUE(o->wallet_addresses.empty());
    EXPECT_EQ(o->current_load, 0u);
    EXPECT_TRUE(o->available);
    EXPECT_EQ(o->completed_jobs, 0u);
    // One hour after the given time: 1700000000 + 3600.
    EXPECT_EQ(o->expires_at, (UtcTime{1700003600, 250}));
    EXPECT_EQ(o->signature, msg.signature);

    // The expiry counts from the check: a minute later, a minute later.
    auto later = ComputeOffer::from_message_with_bits(msg, 17, UtcTime{now.secs + 60, now.nanos});
    EXPECT_EQ(later->expires_at.secs - o->expires_at.secs, 60);
    // Without a time argument the expiry counts from the current clock.
    auto live = ComputeOffer::from_message_with_bits(msg, 17);
    ASSERT_TRUE(live);
    // The clock is read again here, so 3500 instead of 3600 leaves 100 seconds for a slow run.
    EXPECT_GT(live->expires_at.secs, UtcTime::now().secs + 3500);
}

TEST(ComputeOffer, RefusesWhatTheSignatureDoesNotCover) {
    const auto good = offer_vectors::offer_a17();
    std::vector<std::pair<const char*, std::function<void(mw_core::protocol::ComputeOfferMessage&)>>> changes = {
        {"rate", [](auto& m) { m.hourly_rate_sats = 999; }},
        {"chains", [](auto& m) { m.accepted_chains.pop_back(); }},
        {"worker", [](auto& m) { m.worker_id = *mw_core::PeerId::from_str(offer_vectors::kKeyB); }},
        {"signature", [](auto& m) { m.signature[10] ^= 1; }},
        {"short signature", [](auto& m) { m.signature.resize(63); }},
        {"nonce", [](auto& m) { m.pow_nonce += 1; }},
    };
    for (auto& [what, change] : changes) {
        // Each change is made to a new copy, so a refusal has just one cause.
        auto m = good;
        change(m);
        // Even a demand of 0 bits lets none of these through, the changed nonce included.
        EXPECT_FALSE(ComputeOffer::from_message_with_bits(m, 0)) << what;
    }
}

TEST(ComputeOffer, DhtAddressOfTheWorker) {
    // The address depends on the worker's id alone, so whoever knows the id can compute where to
    // look.
    auto key = offer::compute_offer_address(*mw_core::PeerId::from_str(offer_vectors::kKeyA));
    EXPECT_EQ(mw_core::hex::encode(key), offer_vectors::kAddressA);
}

TEST(ComputeOffer, JsonForm) {
    // Half a second in nanoseconds, expected as ".500" in the expiry text; the hour added to
    // 1700000000 gives 23:13:20.
    auto o = *ComputeOffer::from_message_with_bits(offer_vectors::offer_a17(), 16, UtcTime{1700000000, 500000000});
    o.wallet_addresses = {{"lightning", "node@host"}};
    std::string sig;
    // The signature is written as an array of decimal numbers, one for each byte.
    for (auto b : o.signature) sig += (sig.empty() ? "" : ",") + std::to_string(b);
    const std::string expected = std::string(R"({"worker_id":")") + offer_vectors::kKeyA +
                                 R"(","cpu_cores":8,"ram_mb":16384,"disk_mb":100000,"has_gpu":true,)"
                                 R"("hourly_rate_sats":1000,"accepted_chains":["BitcoinLightning",{"EthereumL2":"Base"}],)"
                                 R"("wallet_addresses":{"lightning":"node@host"},"max_concurrent_jobs":2,"current_load":0,)"
                                 R"("available":true,"completed_jobs":0,"expires_at":"2023-11-14T23:13:20.500Z",)"
                                 R"("signature":[)" + sig + "]}";
    EXPECT_EQ(o.to_json(), expected);
    // Guards the expected text itself: 63 commas separate 64 numbers.
    EXPECT_EQ(std::count(sig.begin(), sig.end(), ',') + 1, 64);

    auto back = ComputeOffer::from_json(expected);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, o);

    // Unknown keys are ignored; every one of the fourteen is required.
    auto with_extra = expected;
    // Position 1 is just behind the opening brace, so the result is still valid JSON.
    with_extra.insert(1, R"("note":"x",)");
    EXPECT_EQ(ComputeOffer::from_json(with_extra), o);
    auto without = [&](const std::string& key) {
        // ordered_json keeps the other keys in place, so the missing one is the only difference.
        auto j = nlohmann::ordered_json::parse(expected);
        j.erase(key);
        return j.dump();
    };
    EXPECT_EQ(ComputeOffer::from_json(without("completed_jobs")).error().message, "missing field `completed_jobs`");
    EXPECT_FALSE(ComputeOffer::from_json(without("wallet_addresses")));

    auto bad_byte = expected;
    // The search takes the bracket together with the first byte, so it cannot stop at
    // accepted_chains, whose bracket is followed by a quote. 256 is one more than a byte holds and
    // must be refused, not cut down to 0.
    bad_byte.replace(bad_byte.find("[" + std::to_string(o.signature[0])), 1 + std::to_string(o.signature[0]).size(),
                     "[256");
    EXPECT_FALSE(ComputeOffer::from_json(bad_byte));
    auto hex_sig = nlohmann::ordered_json::parse(expected);
    // The same bytes as a hex string are refused: the array of numbers is the only form read.
    hex_sig["signature"] = mw_core::hex::encode(o.signature);
    EXPECT_FALSE(ComputeOffer::from_json(hex_sig.dump()));
}
#pragma GCC diagnostic pop
