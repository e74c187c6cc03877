#pragma once
// The chains on which compute work is paid. A chain has two texts that are never mixed: its
// name ("lightning", "eth-base", "solana"), used in configuration, messages and views, and its
// JSON form inside stored records ("BitcoinLightning", {"EthereumL2":"Base"}, "Solana").
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mw_core/json_record.hpp"

namespace mw_compute::payment {

enum class L2Network : uint8_t { Arbitrum, Optimism, Base, Polygon };

// "arbitrum", "optimism", "base", "polygon".
std::string_view l2_network_name(L2Network n);

class ChainType {
public:
    enum class Kind : uint8_t { BitcoinLightning, EthereumL2, Solana };

    static ChainType lightning() { return ChainType(Kind::BitcoinLightning, L2Network::Arbitrum); }
    static ChainType ethereum_l2(L2Network n) { return ChainType(Kind::EthereumL2, n); }
    static ChainType solana() { return ChainType(Kind::Solana, L2Network::Arbitrum); }

    // Exact, case-sensitive: "lightning"/"btc-lightning", "{net}"/"eth-{net}", "solana"/"sol";
    // anything else fails with "unknown chain: {}".
    static std::expected<ChainType, std::string> from_str(std::string_view text);
    // The chain name: "lightning", "eth-{net}" or "solana".
    std::string to_string() const;
    // The unit its amounts are counted in: "sats" on Lightning, "wei" on the EVM networks,
    // "lamports" on Solana.
    std::string_view amount_unit() const;

    Kind kind() const { return kind_; }
    // Meaningful for EthereumL2 only.
    L2Network network() const { return network_; }

    bool operator==(const ChainType&) const = default;
    MW_CORE_JSON_RECORD(ChainType);

private:
    // Chains without a network always carry Arbitrum, so that equality compares the kind alone.
    ChainType(Kind k, L2Network n) : kind_(k), network_(n) {}
    Kind kind_;
    L2Network network_;
};

}  // namespace mw_compute::payment
