#pragma once
// Downloads in progress, each holding its verified pieces in memory, and the order in which the
// missing pieces are asked of peers. Reached under the daemon state's lock, so it has none of its own.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "mw_core/identity.hpp"
#include "mw_lfs/blob.hpp"
#include "mw_lfs/blob_store.hpp"

namespace mw_lfs::transfer {

using blob::BlobDownloadState;
using blob::BlobMeta;
using mw_core::BlobId;
using mw_core::PeerId;

struct TransferState {
    enum class Kind { Discovering, Downloading, Verifying, Complete, Failed };
    Kind kind = Kind::Discovering;
    std::string failure;  // only for Failed

    static TransferState failed(std::string why) { return {Kind::Failed, std::move(why)}; }
    // "Downloading", …; a failure as Failed("…") with the text quoted and escaped.
    std::string to_string() const;
    bool operator==(const TransferState&) const = default;
};

struct ActiveDownload {
    // Shared so that the final check can run on it after the state's lock is released.
    std::shared_ptr<BlobDownloadState> download;
    std::vector<PeerId> active_peers;
    TransferState state;
    // The received-piece count last handed out by take_unannounced_progress.
    uint32_t announced_pieces = 0;
};

// A progress snapshot of one download.
struct TransferStatus {
    BlobId blob_id;
    uint64_t total_size = 0;
    size_t piece_count = 0;
    size_t pieces_done = 0;
    double progress = 1.0;  // pieces_done / slots; 1.0 without pieces
    TransferState state;
    std::vector<PeerId> active_peers;
};

class TransferManager {
public:
    explicit TransferManager(store::SharedBlobStore store);

    // Starts a download unless the blob is stored or already downloading.
    void start_download(BlobMeta meta, std::vector<PeerId> peers);
    // A piece from the store, else from a download in progress; nothing when neither has it.
    // Errors are the store's.
    std::expected<std::optional<std::vector<uint8_t>>, std::string> serve_piece(const BlobId& blob, uint64_t index) const;
    // Indices of the missing pieces, ascending.
    std::vector<uint32_t> needed_pieces(const BlobId& blob) const;
    // Whether the piece verified and was kept.
    bool receive_piece(const BlobId& blob, uint64_t index, std::span<const uint8_t> data);
    // Streaming a piece in without the lock: a writer for a needed piece of an open download, then,
    // once the writer verified it, mark_received (under the lock). A piece that failed is logged
    // by the caller with log_invalid_piece.
    std::optional<blob::PieceWriter> piece_writer(const BlobId& blob, uint64_t index) const;
    void mark_received(const BlobId& blob, uint64_t index);
    // The open download itself, for piece writers made without the lock (its list of received
    // pieces is read and changed only under the lock).
    std::shared_ptr<const BlobDownloadState> download_of(const BlobId& blob) const;
    static void log_invalid_piece(const BlobId& blob, uint64_t index);

    // Whether the download was complete and is now stored; the store's error otherwise (the entry
    // then stays, in Verifying). Re-hashes the whole blob: the three steps below do the same with
    // the slow middle step outside the daemon state's lock.
    std::expected<bool, std::string> check_complete(const BlobId& blob);
    // Under the lock: a complete download turns Verifying and is handed out for the check.
    std::shared_ptr<const BlobDownloadState> begin_complete(const BlobId& blob);
    // Without the lock: the store keeps the file when it hashes to the blob id.
    static std::expected<void, std::string> verify_and_store(const store::BlobStore& store,
                                                             const BlobDownloadState& download);
    // Under the lock again: Complete on success; the error leaves it Verifying.
    std::expected<bool, std::string> finish_complete(const BlobId& blob, std::expected<void, std::string> stored);
    // Drops the entry and, unless it completed, its file of pieces.
    void remove_download(const BlobId& blob);

    std::optional<TransferStatus> status(const BlobId& blob) const;
    // One status per download, unordered.
    std::vector<TransferStatus> active_transfers() const;
    // The received-piece count when it is non-zero and differs from the one last handed out.
    std::optional<uint32_t> take_unannounced_progress(const BlobId& blob);

    const store::SharedBlobStore& store() const { return store_; }

private:
    store::SharedBlobStore store_;
    std::unordered_map<BlobId, ActiveDownload> downloads_;
};

// Orders the missing pieces of a download and deals them out to peers.
struct PieceStrategy {
    // The list rotated left by a clock-dependent amount, so that downloaders of one blob start at
    // different pieces; the cyclic order is kept.
    static std::vector<uint32_t> prioritize(std::vector<uint32_t> indices);
    // Round-robin over `peers` lists: the k-th index goes to list k mod peers. None for 0 peers.
    static std::vector<std::vector<uint32_t>> assign_to_peers(const std::vector<uint32_t>& indices, size_t peers);
};

}  // namespace mw_lfs::transfer
