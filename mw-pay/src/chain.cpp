/*
 * Turns a payment chain into text and JSON and back. Two spellings stand side by side: the short
 * lower-case text of from_str, to_string and l2_network_name, and the JSON form with capitalised
 * variant names of read_chain and write_chain, which the record macro at the end binds to
 * ChainType. Reader and writer of one spelling have to change together, or values written earlier
 * no longer read back.
 */
#include "mw_pay/chain.hpp"

#include <array>
#include <utility>

#include "mw_core/json.hpp"
#include "mw_core/record_json.hpp"

namespace mw_compute::payment {

namespace {

using mw_core::json::Json;
using mw_core::json::JsonError;

// The JSON spellings of the networks. write_chain indexes this table with the enum's numeric
// value, so the rows must stand in the order of L2Network's values; read_network searches by name
// and does not depend on the order.
constexpr std::array<std::pair<L2Network, std::string_view>, 4> kNetworkVariants{{
    {L2Network::Arbitrum, "Arbitrum"},
    {L2Network::Optimism, "Optimism"},
    {L2Network::Base, "Base"},
    {L2Network::Polygon, "Polygon"},
}};

JsonError unknown_variant(std::string_view name, std::string_view expected) {
    return JsonError{"unknown variant `" + std::string(name) + "`, expected " + std::string(expected)};
}

constexpr std::string_view kChainVariants = "one of `BitcoinLightning`, `EthereumL2`, `Solana`";
constexpr std::string_view kNetworkNames = "one of `Arbitrum`, `Optimism`, `Base`, `Polygon`";

std::expected<L2Network, JsonError> read_network(const Json& v) {
    if (!v.is_string()) return std::unexpected(mw_core::json::invalid_type(v, "variant identifier"));
    const auto& s = v.get_ref<const std::string&>();
    for (const auto& [n, name] : kNetworkVariants)
        if (s == name) return n;
    return std::unexpected(unknown_variant(s, kNetworkNames));
}

// A chain without a network may come as a bare string or as a one-key object holding null, so
// "Solana" and {"Solana": null} read alike. A network chain needs the object form, as in
// {"EthereumL2": "Base"}; the bare string "EthereumL2" is refused because it names no network. An
// object with two keys ends as an invalid type.
std::expected<ChainType, JsonError> read_chain(const Json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "BitcoinLightning") return ChainType::lightning();
        if (s == "Solana") return ChainType::solana();
        if (s == "EthereumL2") return std::unexpected(JsonError{"invalid type: unit variant, expected newtype variant"});
        return std::unexpected(unknown_variant(s, kChainVariants));
    }
    if (v.is_object() && v.size() == 1) {
        auto it = v.begin();
        const std::string& name = it.key();
        const Json& inner = it.value();
        if (name == "EthereumL2") {
            auto n = read_network(inner);
            if (!n) return std::unexpected(n.error());
            return ChainType::ethereum_l2(*n);
        }
        if (name == "BitcoinLightning" || name == "Solana") {
            if (!inner.is_null()) return std::unexpected(mw_core::json::invalid_type(inner, "unit variant"));
            return name == "Solana" ? ChainType::solana() : ChainType::lightning();
        }
        return std::unexpected(unknown_variant(name, kChainVariants));
    }
    return std::unexpected(mw_core::json::invalid_type(v, "enum ChainType"));
}

Json write_chain(const ChainType& c) {
    switch (c.kind()) {
        case ChainType::Kind::BitcoinLightning: return "BitcoinLightning";
        case ChainType::Kind::Solana: return "Solana";
        case ChainType::Kind::EthereumL2: break;
    }
    Json o = Json::object();
    o["EthereumL2"] = std::string(kNetworkVariants[static_cast<size_t>(c.network())].second);
    return o;
}

}  // namespace

// These names are part of the chain text and of the EVM escrow file's name: after a change here,
// an escrow file saved under the old name is no longer found.
std::string_view l2_network_name(L2Network n) {
    switch (n) {
        case L2Network::Arbitrum: return "arbitrum";
        case L2Network::Optimism: return "optimism";
        case L2Network::Base: return "base";
        case L2Network::Polygon: return "polygon";
    }
    return "arbitrum";
}

std::expected<ChainType, std::string> ChainType::from_str(std::string_view text) {
    if (text == "lightning" || text == "btc-lightning") return lightning();
    if (text == "solana" || text == "sol") return solana();
    // The prefix is optional: "eth-base" and "base" both give Base. "eth-solana" is stripped only
    // after the Solana test, so it matches no network and fails.
    std::string_view net = text.starts_with("eth-") ? text.substr(4) : text;
    for (auto n : {L2Network::Arbitrum, L2Network::Optimism, L2Network::Base, L2Network::Polygon})
        if (net == l2_network_name(n)) return ethereum_l2(n);
    return std::unexpected("unknown chain: " + std::string(text));
}

// Writes a spelling that from_str accepts, with the prefix for a network, so the text reads back
// as the same chain.
std::string ChainType::to_string() const {
    switch (kind_) {
        case Kind::BitcoinLightning: return "lightning";
        case Kind::Solana: return "solana";
        case Kind::EthereumL2: break;
    }
    return "eth-" + std::string(l2_network_name(network_));
}

std::string_view ChainType::amount_unit() const {
    switch (kind_) {
        case Kind::BitcoinLightning: return "sats";
        case Kind::Solana: return "lamports";
        case Kind::EthereumL2: break;
    }
    return "wei";
}

MW_CORE_DEFINE_STRICT_JSON_RECORD(ChainType, read_chain, write_chain)

}  // namespace mw_compute::payment
