#pragma once
// DHT keys of each record kind: the SHA-256 of a text prefix followed by the record's identifier.
// The repository key is `mw_core::identity::repo_address`.
#include <array>
#include <cstdint>
#include <string_view>

#include "mw_core/identity.hpp"
#include "mw_core/types.hpp"

namespace mw_core::keys {

using Key = std::array<uint8_t, 32>;

// "marrowfen:compute:" || the worker's 32-byte peer id.
Key compute_offer_address(const mw_core::PeerId& worker);
// "marrowfen:blob:" || the 32 id bytes.
Key blob_dht_address(const mw_core::types::BlobId& blob);
// "marrowfen:collection:" || the manifest id text.
Key collection_dht_address(std::string_view manifest_id);
// "marrowfen:cache:" || the CI cache key text.
Key cache_dht_address(std::string_view cache_key);
// "marrowfen:model-name:" / "marrowfen:model-arch:" || the text in lower case.
Key model_name_dht_address(std::string_view name);
Key model_arch_dht_address(std::string_view arch);

}  // namespace mw_core::keys
