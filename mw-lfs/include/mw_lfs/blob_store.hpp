#pragma once
// The node's content-addressed blob store: one raw file per blob under "blobs" in the data
// folder, at <root>/H[0..2]/H[2..4]/H, with its metadata beside it in "H.meta.json". A blob is
// present exactly when its content file exists; content is never rewritten.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mw_lfs/blob.hpp"

namespace mw_lfs::store {

using blob::BlobDownloadState;
using blob::BlobMeta;
using mw_core::BlobId;

// Errors are the operating system's or the JSON reader's text unless stated otherwise.
class BlobStore {
public:
    // Root is `base`/"blobs"; nothing is touched on disk.
    explicit BlobStore(const std::filesystem::path& base);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path blob_path(const BlobId& id) const;
    std::filesystem::path meta_path(const BlobId& id) const;
    // Where a download of the blob keeps its pieces until it is complete (a name the listing skips).
    std::filesystem::path partial_path(const BlobId& id) const;
    // False also for a path that cannot be examined.
    bool has(const BlobId& id) const;

    // Store a local file (its permission bits are kept) or bytes in memory. A file is hashed as it
    // is copied, in one pass; one whose size changes meanwhile is refused. A blob already present
    // is left as it is (nothing written) and its metadata returned.
    std::expected<BlobMeta, std::string> store_file(const std::filesystem::path& source) const;
    // The same for a file the caller opened for reading (from its start); the store takes `fd` and
    // closes it. `name` stands for the file in errors.
    std::expected<BlobMeta, std::string> store_fd(int fd, std::string_view name) const;
    std::expected<BlobMeta, std::string> store_bytes(std::span<const uint8_t> data) const;
    // Takes a file of the caller's own (an upload saved beside the store) into the store by
    // renaming it, or deletes it when the blob is already present; it is gone either way.
    std::expected<BlobMeta, std::string> adopt_file(const std::filesystem::path& own) const;
    // Keeps a complete download's file only when its content hashes to the expected id
    // ("assembled content does not match blob id" otherwise, and the file is deleted); then writes
    // the metadata recomputed from the kept content. Reads the whole blob: never call it under the
    // daemon state's lock.
    std::expected<void, std::string> store_from_download(const BlobDownloadState& download) const;

    // Nothing when the metadata file is missing; an error when it cannot be read or parsed.
    std::expected<std::optional<BlobMeta>, std::string> get_meta(const BlobId& id) const;
    // "piece index {} out of range ({})" for an index past the last piece.
    std::expected<std::vector<uint8_t>, std::string> read_piece(const BlobMeta& meta, uint64_t index) const;

    // Ids of every stored blob, in directory order.
    std::expected<std::vector<BlobId>, std::string> list() const;
    // Sum of the content sizes; a size that cannot be read counts as 0.
    std::expected<uint64_t, std::string> total_size() const;
    // Deletes the content file, then the metadata file; absent files are no error.
    std::expected<void, std::string> remove(const BlobId& id) const;

private:
    struct MetaCache;
    std::filesystem::path root_;
    std::shared_ptr<MetaCache> cache_;  // shared by copies, which have the same root
};

using SharedBlobStore = std::shared_ptr<const BlobStore>;

}  // namespace mw_lfs::store
