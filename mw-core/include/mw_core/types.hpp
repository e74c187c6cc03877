#pragma once
// Records shared about stored files: blob ids, collection manifests and job artifacts.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mw_core/identity.hpp"
#include "mw_core/json_record.hpp"
#include "mw_core/time.hpp"

namespace mw_core::types {

// The SHA-256 of a blob's content.
class BlobId {
public:
    using Bytes = std::array<uint8_t, 32>;
    BlobId() = default;
    explicit BlobId(const Bytes& b) : bytes_(b) {}

    // Hex of either case; "invalid hex: {}" or "expected 32 bytes".
    static std::expected<BlobId, std::string> from_str(std::string_view text);
    // 64 lowercase hex digits.
    std::string to_string() const;

    const Bytes& bytes() const { return bytes_; }
    std::span<const uint8_t> as_span() const { return bytes_; }
    auto operator<=>(const BlobId&) const = default;

private:
    Bytes bytes_{};
};

// The text codec of every 32-byte id of this module.
namespace hex_bytes {
std::string serialize(const std::array<uint8_t, 32>& bytes);
// Failure texts: the hex error, or "expected 32 bytes".
std::expected<std::array<uint8_t, 32>, std::string> deserialize(std::string_view text);
}  // namespace hex_bytes

struct CollectionFile {
    BlobId blob_id;
    std::string path;
    uint64_t size = 0;
    std::optional<std::string> media_type;  // outside the signature

    bool operator==(const CollectionFile&) const = default;
    MW_CORE_JSON_RECORD(CollectionFile);
};

// A signed, named list of blobs.
struct CollectionManifest {
    std::string id;
    std::string name;
    std::string description;
    PeerId owner;
    std::vector<CollectionFile> files;
    std::map<std::string, std::string> metadata;  // outside the signature
    time::UtcTime created_at;                     // signed in whole seconds
    std::vector<uint8_t> signature;

    // A new manifest with a random UUID id, owned and signed by `id`, made now.
    static CollectionManifest create(const Identity& id, std::string name, std::string description,
                                     std::vector<CollectionFile> files, std::map<std::string, std::string> metadata);

    // SHA-256 of "marrowfen:collection:" || id || name || description || owner
    // || per file (blob_id || path || size u64 LE) || created_at secs i64 LE.
    std::array<uint8_t, 32> signable_payload() const;
    bool verify() const;
    uint64_t total_size() const;

    bool operator==(const CollectionManifest&) const = default;
    MW_CORE_JSON_RECORD(CollectionManifest);
};

// One output file of a job, stored as a blob.
struct ArtifactBlob {
    std::string name;
    BlobId blob_id;
    uint64_t size = 0;

    bool operator==(const ArtifactBlob&) const = default;
    MW_CORE_JSON_RECORD(ArtifactBlob);
};

}  // namespace mw_core::types

template <>
struct std::hash<mw_core::types::BlobId> {
    size_t operator()(const mw_core::types::BlobId& b) const noexcept {
        size_t h;
        static_assert(sizeof h <= 32);
        __builtin_memcpy(&h, b.bytes().data(), sizeof h);
        return h;
    }
};

namespace mw_core {
using types::BlobId;
}  // namespace mw_core
