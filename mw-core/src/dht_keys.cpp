/*
 * Derives DHT keys by hashing a fixed prefix and then an identifier with SHA-256. The prefix
 * differs for each kind of entry, so equal identifiers of different kinds are hashed as different
 * input. Nodes must agree on these bytes: changing a prefix moves its entries to other keys.
 */
#include "mw_core/dht_keys.hpp"

#include <string>

#include "mw_core/crypto.hpp"
#include "mw_core/utf8.hpp"

namespace mw_core::keys {

namespace {

Key prefixed(std::string_view prefix, std::span<const uint8_t> id) {
    mw_core::crypto::Sha256 h;
    h.update(prefix);
    h.update(id);
    return h.finish();
}

Key prefixed(std::string_view prefix, std::string_view text) {
    // Passing a byte span selects the overload above; text is hashed without a terminator.
    return prefixed(prefix, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Full Unicode lower case, so that every node finds a model under the same key.
std::string lower(std::string_view s) { return mw_core::utf8::to_lower(s); }

}  // namespace

Key compute_offer_address(const mw_core::PeerId& worker) { return prefixed("marrowfen:compute:", worker.as_span()); }
Key blob_dht_address(const mw_core::types::BlobId& blob) { return prefixed("marrowfen:blob:", blob.as_span()); }
Key collection_dht_address(std::string_view manifest_id) { return prefixed("marrowfen:collection:", manifest_id); }
Key cache_dht_address(std::string_view cache_key) { return prefixed("marrowfen:cache:", cache_key); }
// ABC and abc share a key here, whereas manifest ids and cache keys are hashed with their case
// intact.
Key model_name_dht_address(std::string_view name) { return prefixed("marrowfen:model-name:", lower(name)); }
Key model_arch_dht_address(std::string_view arch) { return prefixed("marrowfen:model-arch:", lower(arch)); }

}  // namespace mw_core::keys
