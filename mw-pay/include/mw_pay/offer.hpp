#pragma once
// A worker's compute offer as this node keeps it: made from a signed offer message found in the
// DHT once its proof of work and signature hold, and stored in the worker registry's file.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mw_pay/chain.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/json_record.hpp"
#include "mw_core/dht_keys.hpp"
#include "mw_core/protocol.hpp"
#include "mw_core/time.hpp"

namespace mw_compute::offer {

// How long an offer counts after it was checked.
inline constexpr int64_t kOfferLifetimeSecs = 3600;

struct ComputeOffer {
    mw_core::PeerId worker_id;
    uint32_t cpu_cores = 0;
    uint64_t ram_mb = 0;
    uint64_t disk_mb = 0;
    bool has_gpu = false;
    uint64_t hourly_rate_sats = 0;
    std::vector<payment::ChainType> accepted_chains;
    std::map<std::string, std::string> wallet_addresses;
    uint32_t max_concurrent_jobs = 0;
    uint32_t current_load = 0;
    bool available = true;
    uint64_t completed_jobs = 0;
    mw_core::time::UtcTime expires_at;
    std::vector<uint8_t> signature;  // the message's, unchanged; JSON: an array of byte values

    // None unless the nonce reaches max(min_bits, 16) bits for the worker and the signature holds.
    // Chain names that do not parse are dropped; the offer expires an hour after `now`.
    static std::optional<ComputeOffer> from_message_with_bits(const mw_core::protocol::ComputeOfferMessage& message,
                                                              uint8_t min_bits);
    static std::optional<ComputeOffer> from_message_with_bits(const mw_core::protocol::ComputeOfferMessage& message,
                                                              uint8_t min_bits, mw_core::time::UtcTime now);

    bool operator==(const ComputeOffer&) const = default;
    // All fourteen keys are required; unknown keys are ignored.
    MW_CORE_JSON_RECORD(ComputeOffer);
};

// The DHT key of a worker's offer: SHA-256 of "marrowfen:compute:" || the 32 key bytes.
using mw_core::keys::compute_offer_address;

}  // namespace mw_compute::offer
