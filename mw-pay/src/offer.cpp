/*
 * Converts compute offers between a protocol message, the in-memory ComputeOffer and JSON. A
 * message enters through from_message_with_bits, which verifies it before copying anything and
 * then sets the expiry and usage fields locally. JSON goes through read_offer and write_offer,
 * which the macro at the end ties to ComputeOffer, so the two must agree on keys and encodings. No
 * state is kept between calls.
 */
#include "mw_pay/offer.hpp"

#include "mw_core/json.hpp"
#include "mw_core/record_json.hpp"

namespace mw_compute::offer {

namespace {

using mw_core::json::ByteArray;
using mw_core::json::Json;
using mw_core::json::JsonError;
using mw_core::json::ObjectReader;

// Every key is read with req, and the first failure becomes the result, so no partly filled offer
// comes back.
std::expected<ComputeOffer, JsonError> read_offer(const Json& v) {
    MW_TRY(r, ObjectReader::of(v, "ComputeOffer"));
    MW_TRY(worker_id, r.req<mw_core::PeerId>("worker_id"));
    MW_TRY(cpu_cores, r.req<uint32_t>("cpu_cores"));
    MW_TRY(ram_mb, r.req<uint64_t>("ram_mb"));
    MW_TRY(disk_mb, r.req<uint64_t>("disk_mb"));
    MW_TRY(has_gpu, r.req<bool>("has_gpu"));
    MW_TRY(hourly_rate_sats, r.req<uint64_t>("hourly_rate_sats"));
    MW_TRY(accepted_chains, r.req<std::vector<payment::ChainType>>("accepted_chains"));
    MW_TRY(wallet_addresses, (r.req<std::map<std::string, std::string>>("wallet_addresses")));
    MW_TRY(max_concurrent_jobs, r.req<uint32_t>("max_concurrent_jobs"));
    MW_TRY(current_load, r.req<uint32_t>("current_load"));
    MW_TRY(available, r.req<bool>("available"));
    MW_TRY(completed_jobs, r.req<uint64_t>("completed_jobs"));
    MW_TRY(expires_at, r.req<mw_core::time::UtcTime>("expires_at"));
    MW_TRY(signature, r.req<ByteArray>("signature"));
    // The initialisers are positional and must follow the field order of ComputeOffer. Neighbours
    // such as ram_mb and disk_mb share a type, so swapping them would still compile.
    return ComputeOffer{worker_id,       cpu_cores,     ram_mb,          disk_mb,
                        has_gpu,         hourly_rate_sats, std::move(accepted_chains), std::move(wallet_addresses),
                        max_concurrent_jobs, current_load, available,    completed_jobs,
                        expires_at,      std::move(signature.bytes)};
}

Json write_offer(const ComputeOffer& o) {
    Json j = Json::object();
    j["worker_id"] = mw_core::json::write(o.worker_id);
    j["cpu_cores"] = o.cpu_cores;
    j["ram_mb"] = o.ram_mb;
    j["disk_mb"] = o.disk_mb;
    j["has_gpu"] = o.has_gpu;
    j["hourly_rate_sats"] = o.hourly_rate_sats;
    j["accepted_chains"] = mw_core::json::write(o.accepted_chains);
    j["wallet_addresses"] = mw_core::json::write(o.wallet_addresses);
    j["max_concurrent_jobs"] = o.max_concurrent_jobs;
    j["current_load"] = o.current_load;
    j["available"] = o.available;
    j["completed_jobs"] = o.completed_jobs;
    j["expires_at"] = mw_core::json::write(o.expires_at);
    // Wrapped in ByteArray because read_offer expects that same encoding for the signature.
    j["signature"] = mw_core::json::write(ByteArray{o.signature});
    return j;
}

}  // namespace

std::optional<ComputeOffer> ComputeOffer::from_message_with_bits(const mw_core::protocol::ComputeOfferMessage& message,
                                                                 uint8_t min_bits) {
    return from_message_with_bits(message, min_bits, mw_core::time::UtcTime::now());
}

std::optional<ComputeOffer> ComputeOffer::from_message_with_bits(const mw_core::protocol::ComputeOfferMessage& m,
                                                                 uint8_t min_bits, mw_core::time::UtcTime now) {
    // Checked first, so a message that fails at min_bits yields nullopt and none of its fields are
    // used.
    if (!m.verify_with_bits(min_bits)) return std::nullopt;
    ComputeOffer o;
    o.worker_id = m.worker_id;
    o.cpu_cores = m.cpu_cores;
    o.ram_mb = m.ram_mb;
    o.disk_mb = m.disk_mb;
    o.has_gpu = m.has_gpu;
    o.hourly_rate_sats = m.hourly_rate_sats;
    // Names that from_str rejects are dropped without failing the offer: three names with one
    // unknown give two chains, in message order. If none is recognised, the offer is still
    // returned with an empty list.
    for (const auto& name : m.accepted_chains)
        if (auto c = payment::ChainType::from_str(name)) o.accepted_chains.push_back(*c);
    o.max_concurrent_jobs = m.max_concurrent_jobs;
    // Load, availability and completed jobs are starting values set here, not taken from the
    // message.
    o.current_load = 0;
    o.available = true;
    o.completed_jobs = 0;
    // The lifetime counts from the caller's now, not from a time in the message. Whole seconds are
    // added, so nanos carries over unchanged: {100, 5} becomes {100 + kOfferLifetimeSecs, 5}.
    o.expires_at = {now.secs + kOfferLifetimeSecs, now.nanos};
    o.signature = m.signature;
    return o;
}

MW_CORE_DEFINE_STRICT_JSON_RECORD(ComputeOffer, read_offer, write_offer)

}  // namespace mw_compute::offer
