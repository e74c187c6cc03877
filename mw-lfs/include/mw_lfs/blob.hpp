#pragma once
// A blob's metadata: its id, size and the SHA-256 of each fixed-size piece, so that every piece
// fetched from an untrusted peer is checked on its own before the blob is put together.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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
    // Where piece `index` starts and how long it is by `piece_size` and `total_size` (0 past the end).
    uint64_t piece_offset(uint64_t index) const;
    uint64_t piece_len(uint64_t index) const;

    // Whether metadata from elsewhere can stand for the blob `wanted` before any content is seen:
    // the id, the piece size of the size rule, one well-formed hash per piece, and for a blob of
    // one piece (or none) the id itself as that piece's digest. The error says what is wrong.
    std::expected<void, std::string> check_describes(const BlobId& wanted) const;

    // Two-space indentation, no trailing newline: the form kept beside a stored blob.
    std::string to_pretty_json() const;

    bool operator==(const BlobMeta&) const = default;
    MW_CORE_JSON_RECORD(BlobMeta);
};

class PartialFile;
class ContentHash;
struct QueuedWrites;

// Feeds one piece, chunk by chunk, into its place in a download's file while hashing it, so that
// a piece is never held whole in memory; finish() waits until its bytes are in the file. Used
// without the daemon state's lock: it touches only the piece's own byte range, which nobody reads
// before the piece is marked received.
class PieceWriter {
public:
    PieceWriter(std::shared_ptr<PartialFile> file, uint64_t offset, uint64_t len, std::string expected);
    PieceWriter(PieceWriter&&) noexcept;
    PieceWriter& operator=(PieceWriter&&) noexcept;
    ~PieceWriter();

    uint64_t expected_len() const { return len_; }
    // False once more bytes arrive than the piece holds, or when the write fails (see error()).
    bool write(std::span<const uint8_t> chunk);
    // Whether exactly the piece's bytes arrived and hash to its digest.
    bool finish();
    const std::string& error() const { return error_; }

private:
    std::shared_ptr<PartialFile> file_;
    uint64_t offset_, len_, got_ = 0;
    std::string expected_;
    std::unique_ptr<class PieceHash> hash_;
    std::shared_ptr<QueuedWrites> queued_;  // the writes still on their way to the file
    std::string error_;
};

// One download: the metadata it works to and which pieces have arrived. Verified pieces go to
// their place in a file beside the blob's own as they arrive; only the list of received pieces is
// kept in memory.
class BlobDownloadState {
public:
    // The file at `partial` is created (or emptied) by open(), or else on the first piece.
    BlobDownloadState(BlobMeta meta, std::filesystem::path partial);
    std::expected<void, std::string> open();

    // Writes the piece when it verifies and has the piece's length; a bad piece is dropped.
    bool receive_piece(uint64_t index, std::span<const uint8_t> data);
    // A writer for streaming piece `index` in; nothing for an index past the last piece or before
    // open(). Mark the piece with mark_received once the writer verified it.
    std::optional<PieceWriter> piece_writer(uint64_t index) const;
    void mark_received(uint64_t index);

    // The pieces 0 .. n-1 all received: the part of the content whose digest can be taken now.
    uint64_t leading_pieces() const { return leading_; }
    // Without the state's lock, from any thread: feeds the leading pieces up to `upto` (a count
    // leading_pieces gave) from the file into the digest of the whole content, and starts writing
    // them out to disk. Each byte is read once however often it is called, so the final check has
    // only what came last left to read. Errors: the OS text.
    std::expected<void, std::string> hash_leading(uint64_t upto) const;
    // The SHA-256 of the whole content as the file holds it, once every piece is received.
    std::expected<BlobId, std::string> content_digest() const;

    bool is_complete() const;
    bool has_piece(uint64_t index) const { return index < received_.size() && received_[index]; }
    // Number of pieces received.
    size_t pieces_done() const { return done_; }
    // A received piece's bytes, read back from the file; nothing for a piece not received.
    std::expected<std::optional<Bytes>, std::string> read_piece(uint64_t index) const;
    // Copies the whole blob to `path`, creating its folders. "download not complete" when a piece
    // is missing (nothing is written); otherwise the OS text of the failing step.
    std::expected<void, std::string> assemble_to_file(const std::filesystem::path& path) const;

    const BlobMeta& meta() const { return meta_; }
    const std::filesystem::path& partial_path() const { return partial_; }
    // Flushes the file to disk; success when nothing was written yet.
    std::expected<void, std::string> sync() const;

private:
    std::expected<std::shared_ptr<PartialFile>, std::string> file();

    BlobMeta meta_;
    std::filesystem::path partial_;
    std::vector<bool> received_;
    size_t done_ = 0;
    uint64_t leading_ = 0;
    std::shared_ptr<PartialFile> file_;
    std::shared_ptr<ContentHash> content_;
};

// DHT keys of blobs, CI cache keys and collections (one implementation, shared with the node).
using mw_core::keys::blob_dht_address;
using mw_core::keys::cache_dht_address;
using mw_core::keys::collection_dht_address;
using mw_core::keys::Key;

}  // namespace mw_lfs::blob
