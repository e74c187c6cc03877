#pragma once
// The node's blobs: the store on disk, the downloads in progress, the blobs wanted from peers,
// and what the fetcher has learnt of each seeder's health. Lives in the daemon state and is used
// under its lock; nothing here reads or writes a whole blob under that lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "mw_lfs/store.hpp"
#include "mw_lfs/transfer.hpp"

namespace marrowfen::services {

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
    SeederHealth seeder_health;
};

}  // namespace marrowfen::services
