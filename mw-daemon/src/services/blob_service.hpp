#pragma once
// The node's blobs: the store on disk, the downloads in progress, the blobs wanted from peers,
// and what the fetcher has learnt of each seeder's health. Used under the state's lock; the store
// and the pool sit behind shared pointers so that hashing and copying whole blobs run after the
// guard is dropped.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "mw_core/identity.hpp"
#include "mw_core/types.hpp"
#include "mw_lfs/blob_store.hpp"
#include "mw_lfs/transfer.hpp"

namespace marrowfen::api {

// A seeder (a peer API base) that failed is skipped for a while, longer after each failure in a
// row, so that a dead, stalling or refusing peer does not cost a time-out for every piece.
class SeederHealth {
public:
    using Clock = std::chrono::steady_clock;
    // Whether the base may be asked now.
    bool usable(const std::string& base, Clock::time_point now) const;
    // A failed request: the base rests 2 s after the first failure, doubling up to 5 min; at least
    // `retry_after` when the peer named one (a 429).
    void failed(const std::string& base, Clock::time_point now, std::chrono::seconds retry_after = {});
    void succeeded(const std::string& base);

private:
    struct Entry {
        uint32_t failures = 0;
        Clock::time_point until{};
    };
    std::map<std::string, Entry> entries_;
};

struct BlobService {
    explicit BlobService(const std::filesystem::path& data_dir);

    mw_lfs::store::SharedBlobStore blob_store;
    mw_lfs::transfer::TransferManager transfers;
    // Blobs queued for download from peers; the fetch tick works on them.
    std::set<mw_core::BlobId> wanted_blobs;
    // Why the last pass could not start a wanted blob's download ("no source known …"), shown in
    // the transfer list until a download starts.
    std::map<mw_core::BlobId, std::string> waiting_reason;
    SeederHealth seeder_health;
    // Where whole blobs are hashed and copied: threads apart from the request threads.
    std::shared_ptr<boost::asio::thread_pool> work;
};

// The JSON of this node's signed announcement of a blob, ready for the DHT; `have_pieces` only
// while a download is under way.
std::vector<uint8_t> signed_blob_announcement(const mw_core::Identity& identity, const mw_core::BlobId& blob,
                                              uint64_t size, uint32_t piece_count,
                                              std::optional<uint32_t> have_pieces);

}  // namespace marrowfen::api
