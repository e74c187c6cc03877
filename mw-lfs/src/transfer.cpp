/*
 * Drives blob downloads from start to the finished file in the store and serves pieces to others
 * meanwhile. start_download adds an entry to a map keyed by blob id; pieces then arrive either
 * whole through receive_piece, or through a piece_writer followed by mark_received. Completion has
 * three steps, begin_complete, verify_and_store and finish_complete, which check_complete runs in
 * one go. No method here takes a lock, so callers sharing a manager between threads must do so.
 * PieceStrategy separately orders piece indices and splits them among peers.
 */
#include "mw_lfs/transfer.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "mw_core/log.hpp"

namespace mw_lfs::transfer {

namespace {

constexpr std::string_view kLog = "mw_lfs::transfer";

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));  // C1 control
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string TransferState::to_string() const {
    switch (kind) {
        case Kind::Discovering: return "Discovering";
        case Kind::Downloading: return "Downloading";
        case Kind::Verifying: return "Verifying";
        case Kind::Complete: return "Complete";
        case Kind::Failed: return "Failed(" + debug_quoted(failure) + ")";
    }
    // Reached only if kind holds a value outside the enumerators.
    return {};
}

TransferManager::TransferManager(store::SharedBlobStore store) : store_(std::move(store)) {}

// Does nothing when the store has the blob or an unfinished entry exists, so calling it again
// never discards pieces already received. In the second case the new peer list is dropped too.
void TransferManager::start_download(BlobMeta meta, std::vector<PeerId> peers) {
    auto id = meta.blob_id.to_string();
    if (store_->has(meta.blob_id)) {
        mw_core::log::info(kLog, "Blob {} already in store, skipping download", id);
        return;
    }
    if (auto it = downloads_.find(meta.blob_id); it != downloads_.end()) {
        if (it->second.state.kind != TransferState::Kind::Complete) {
            mw_core::log::info(kLog, "Blob {} already downloading", id);
            return;
        }
        // Finished once, and the content has left the store since: fetched anew, or it never
        // would be.
        downloads_.erase(it);
    }
    mw_core::log::info(kLog, "Starting download of blob {} ({} pieces, {} bytes)", id, meta.piece_hashes.size(),
                       meta.total_size);
    // Copied before meta is moved into the download state, as the key is still needed for the
    // partial path and the map.
    BlobId key = meta.blob_id;
    auto state = std::make_shared<BlobDownloadState>(std::move(meta), store_->partial_path(key));
    // Opened now, so that piece writers can be handed out under a shared lock. A failure shows
    // again when the pieces are written.
    if (auto o = state->open(); !o) mw_core::log::warn(kLog, "Cannot open the download file of blob {}: {}", id, o.error());
    downloads_.emplace(key, ActiveDownload{std::move(state), std::move(peers), {TransferState::Kind::Downloading, {}}, 0});
}

// The outer error means that reading failed; an empty optional means that there is nothing to
// serve. The store is asked first, and only a blob it lacks is looked for among the downloads, so
// pieces of an unfinished blob can be passed on as well.
std::expected<std::optional<std::vector<uint8_t>>, std::string> TransferManager::serve_piece(const BlobId& blob,
                                                                                            uint64_t index) const {
    using Piece = std::optional<std::vector<uint8_t>>;
    if (store_->has(blob)) {
        auto meta = store_->get_meta(blob);
        if (!meta) return std::unexpected(meta.error());
        if (!*meta) return Piece{};
        auto piece = store_->read_piece(**meta, index);
        if (!piece) return std::unexpected(piece.error());
        return Piece(std::move(*piece));
    }
    auto it = downloads_.find(blob);
    if (it == downloads_.end()) return Piece{};
    return it->second.download->read_piece(index);
}

// Lists the missing indices in ascending order: with pieces 0 and 2 of 3 held, the result is {1}.
// An unknown blob gives an empty list just as a complete one does, so emptiness alone does not
// prove completion.
std::vector<uint32_t> TransferManager::needed_pieces(const BlobId& blob) const {
    std::vector<uint32_t> out;
    auto it = downloads_.find(blob);
    if (it == downloads_.end()) return out;
    const auto& d = *it->second.download;
    size_t n = d.meta().piece_hashes.size();
    for (size_t i = 0; i < n; ++i)
        if (!d.has_piece(i)) out.push_back(static_cast<uint32_t>(i));
    return out;
}

void TransferManager::log_invalid_piece(const BlobId& blob, uint64_t index) {
    mw_core::log::warn(kLog, "Invalid piece {} for blob {}", index, blob.to_string());
}

// False covers both an unknown blob and a refused piece, but only the refusal is logged.
bool TransferManager::receive_piece(const BlobId& blob, uint64_t index, std::span<const uint8_t> data) {
    auto it = downloads_.find(blob);
    if (it == downloads_.end()) return false;
    if (it->second.download->receive_piece(index, data)) return true;
    log_invalid_piece(blob, index);
    return false;
}

// Gives no writer for an unknown blob or a piece already held. The piece counts as received only
// once the caller has finished the writer and called mark_received.
std::optional<blob::PieceWriter> TransferManager::piece_writer(const BlobId& blob, uint64_t index) const {
    auto it = downloads_.find(blob);
    if (it == downloads_.end() || it->second.download->has_piece(index)) return std::nullopt;
    return it->second.download->piece_writer(index);
}

// The shared pointer keeps the download state alive for the caller even if its entry is erased
// meanwhile.
std::shared_ptr<const BlobDownloadState> TransferManager::download_of(const BlobId& blob) const {
    auto it = downloads_.find(blob);
    return it == downloads_.end() ? nullptr : it->second.download;
}

void TransferManager::mark_received(const BlobId& blob, uint64_t index) {
    auto it = downloads_.find(blob);
    // The entry may have been removed while the piece was being written; the mark is then dropped.
    if (it != downloads_.end()) it->second.download->mark_received(index);
}

// Returns null unless every piece is in and the blob is not yet marked Complete. Otherwise the
// state becomes Verifying and the caller gets the download to pass to verify_and_store.
std::shared_ptr<const BlobDownloadState> TransferManager::begin_complete(const BlobId& blob) {
    auto it = downloads_.find(blob);
    if (it == downloads_.end() || !it->second.download->is_complete()) return nullptr;
    if (it->second.state.kind == TransferState::Kind::Complete) return nullptr;
    it->second.state = {TransferState::Kind::Verifying, {}};
    return it->second.download;
}

// Works on its arguments alone and touches no manager state, so the slow hashing and renaming need
// not hold up other calls on the manager.
std::expected<void, std::string> TransferManager::verify_and_store(const store::BlobStore& store,
                                                                   const BlobDownloadState& download) {
    return store.store_from_download(download);
}

std::expected<bool, std::string> TransferManager::finish_complete(const BlobId& blob,
                                                                  std::expected<void, std::string> stored) {
    if (!stored) return std::unexpected(stored.error());
    auto it = downloads_.find(blob);
    // The entry stays in the map as Complete, so status still reports it. If it was removed during
    // verification, the result is true all the same, since the content is stored.
    if (it != downloads_.end()) it->second.state = {TransferState::Kind::Complete, {}};
    mw_core::log::info(kLog, "Download complete for blob {}", blob.to_string());
    return true;
}

std::expected<bool, std::string> TransferManager::check_complete(const BlobId& blob) {
    auto d = begin_complete(blob);
    if (!d) return false;
    return finish_complete(blob, verify_and_store(*store_, *d));
}

void TransferManager::remove_download(const BlobId& blob) {
    auto it = downloads_.find(blob);
    if (it == downloads_.end()) return;
    // An unfinished download leaves its partial file behind, so it is deleted here. The error code
    // is ignored: a file that is already gone must not keep the entry from being erased.
    if (it->second.state.kind != TransferState::Kind::Complete) {
        std::error_code ec;
        std::filesystem::remove(it->second.download->partial_path(), ec);
    }
    downloads_.erase(it);
}

namespace {
TransferStatus status_of(const BlobId& id, const ActiveDownload& d) {
    TransferStatus s;
    s.blob_id = id;
    s.total_size = d.download->meta().total_size;
    s.piece_count = d.download->meta().piece_hashes.size();
    s.pieces_done = d.download->pieces_done();
    size_t slots = s.piece_count;
    // An empty blob has no pieces and counts as fully done, which also avoids 0/0. One piece of
    // four gives 0.25.
    s.progress = slots == 0 ? 1.0 : static_cast<double>(s.pieces_done) / static_cast<double>(slots);
    s.state = d.state;
    s.active_peers = d.active_peers;
    return s;
}
}  // namespace

std::optional<TransferStatus> TransferManager::status(const BlobId& blob) const {
    auto it = downloads_.find(blob);
    if (it == downloads_.end()) return std::nullopt;
    return status_of(it->first, it->second);
}

std::vector<TransferStatus> TransferManager::active_transfers() const {
    std::vector<TransferStatus> out;
    out.reserve(downloads_.size());
    for (const auto& [id, d] : downloads_) out.push_back(status_of(id, d));
    return out;
}

// Returns the piece count once per change and remembers it: with 3 pieces done the first call
// gives 3, and the next gives nothing until a fourth arrives. A count of zero is never reported.
std::optional<uint32_t> TransferManager::take_unannounced_progress(const BlobId& blob) {
    auto it = downloads_.find(blob);
    if (it == downloads_.end()) return std::nullopt;
    auto count = static_cast<uint32_t>(it->second.download->pieces_done());
    if (count == 0 || count == it->second.announced_pieces) return std::nullopt;
    it->second.announced_pieces = count;
    return count;
}

// Rotates the list by the clock's sub-second nanoseconds, so that downloads begun at different
// moments tend to start with different pieces. With 7 ns and {0,1,2,3,4} the shift is 7 % 5 = 2,
// giving {2,3,4,0,1}. The early return also keeps an empty list away from the modulo.
std::vector<uint32_t> PieceStrategy::prioritize(std::vector<uint32_t> indices) {
    if (indices.size() <= 1) return indices;
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    uint64_t nanos = 0;
    // A clock set before 1970 would give a negative remainder, which must not be cast to unsigned;
    // the shift then stays 0.
    if (since_epoch.count() >= 0)
        nanos = static_cast<uint64_t>(
            (std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch) % std::chrono::seconds(1)).count());
    std::ranges::rotate(indices, indices.begin() + static_cast<std::ptrdiff_t>(nanos % indices.size()));
    return indices;
}

// Deals the indices out in turn, keeping their order: {4,5,6,7,8} for two peers gives {4,6,8} and
// {5,7}. With more peers than indices the last lists are empty, and with no peers there are no
// lists at all.
std::vector<std::vector<uint32_t>> PieceStrategy::assign_to_peers(const std::vector<uint32_t>& indices, size_t peers) {
    if (peers == 0) return {};
    std::vector<std::vector<uint32_t>> out(peers);
    for (size_t k = 0; k < indices.size(); ++k) out[k % peers].push_back(indices[k]);
    return out;
}

}  // namespace mw_lfs::transfer
