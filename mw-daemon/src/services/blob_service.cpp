#include "services/blob_service.hpp"

#include <algorithm>

#include "mw_core/protocol.hpp"

namespace marrowfen::api {

// Two threads: hashing is bound by the disk, and more would only make blobs queue each other out.
BlobService::BlobService(const std::filesystem::path& data_dir)
    : blob_store(std::make_shared<const mw_lfs::store::BlobStore>(data_dir)),
      transfers(blob_store),
      work(std::make_shared<boost::asio::thread_pool>(2)) {}

bool SeederHealth::usable(const std::string& base, Clock::time_point now) const {
    auto it = entries_.find(base);
    return it == entries_.end() || now >= it->second.until;
}

void SeederHealth::failed(const std::string& base, Clock::time_point now, std::chrono::seconds retry_after) {
    auto& e = entries_[base];
    e.failures = std::min<uint32_t>(e.failures + 1, 16);
    auto rest = std::min<std::chrono::seconds>(std::chrono::seconds(int64_t{1} << std::min<uint32_t>(e.failures, 9)),
                                               std::chrono::minutes(5));
    e.until = now + std::max(rest, std::min<std::chrono::seconds>(retry_after, std::chrono::minutes(5)));
}

void SeederHealth::succeeded(const std::string& base) { entries_.erase(base); }

std::vector<uint8_t> signed_blob_announcement(const mw_core::Identity& identity, const mw_core::BlobId& blob,
                                              uint64_t size, uint32_t piece_count,
                                              std::optional<uint32_t> have_pieces) {
    mw_core::protocol::BlobAnnouncement a;
    a.peer_id = identity.peer_id();
    a.blob_id = blob;
    a.size = size;
    a.piece_count = piece_count;
    a.have_pieces = have_pieces;
    a.sign(identity);
    auto text = a.to_json();
    return {text.begin(), text.end()};
}

}  // namespace marrowfen::api
