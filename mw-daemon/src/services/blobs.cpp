#include "marrowfen/services/blobs.hpp"

#include <algorithm>

namespace marrowfen::services {

BlobService::BlobService(const std::filesystem::path& data_dir)
    : blob_store(std::make_shared<const mw_lfs::store::BlobStore>(data_dir)), transfers(blob_store) {}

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

}  // namespace marrowfen::services
