#pragma once
// A blob's metadata: its id, size and the SHA-256 of each fixed-size piece, so that every piece
// fetched from an untrusted peer is checked on its own before the blob is put together.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mw_core/json_record.hpp"
#include "mw_core/types.hpp"
#include "mw_core/dht_keys.hpp"

namespace mw_lfs::blob {

using mw_core::BlobId;
using Bytes = std::vector<uint8_t>;

// 256 KiB below 100 MiB, 1 MiB below 1 GiB, 4 MiB from there on.
uint64_t piece_size_for(uint64_t total_size);

struct BlobMeta {
    BlobId blob_id;
    uint64_t total_size = 0;
    uint64_t piece_size = 0;
    // Lowercase hex SHA-256 of each piece, in piece order; none for an empty blob.
    std::vector<std::string> piece_hashes;

    static BlobMeta from_data(std::span<const uint8_t> data);
    // One pass over the file, holding at most one piece in memory. Errors: the OS text.
    static std::expected<BlobMeta, std::string> from_file(const std::filesystem::path& path);

    // Whether `data` is piece `index` of this blob (its digest matches the stored hash exactly).
    bool verify_piece(uint64_t index, std::span<const uint8_t> data) const;

    // Two-space indentation, no trailing newline: the form kept beside a stored blob.
    std::string to_pretty_json() const;

    bool operator==(const BlobMeta&) const = default;
    MW_CORE_JSON_RECORD(BlobMeta);
};

// The verified pieces of one download, held in memory until the blob is put together.
class BlobDownloadState {
public:
    explicit BlobDownloadState(BlobMeta meta);

    // Stores the piece when it verifies (replacing an earlier copy); a bad piece is dropped.
    bool receive_piece(uint64_t index, Bytes data);
    bool is_complete() const;
    // Writes every piece in order to `path`, creating its folders. "download not complete" when a
    // piece is missing (nothing is written); otherwise the OS text of the failing step.
    std::expected<void, std::string> assemble_to_file(const std::filesystem::path& path) const;

    const BlobMeta& meta() const { return meta_; }
    const std::vector<std::optional<Bytes>>& pieces() const { return pieces_; }
    // Number of slots holding a verified piece.
    size_t pieces_done() const;

private:
    BlobMeta meta_;
    std::vector<std::optional<Bytes>> pieces_;
};

// DHT keys of blobs, CI cache keys and collections (one implementation, shared with the node).
using mw_core::keys::blob_dht_address;
using mw_core::keys::cache_dht_address;
using mw_core::keys::collection_dht_address;
using mw_core::keys::Key;

}  // namespace mw_lfs::blob
