/*
 * Measures how much a folder holds and compares it with a quota in MiB, where 0 means no limit.
 */
#include "mw_runner/disk_quota.hpp"

#include <vector>

#include <fmt/core.h>

namespace mw_compute::runner {

// Walks with its own stack instead of recursion. Links are not followed, so link cycles cannot
// trap it and their targets are not counted. What cannot be read is skipped, which makes the
// result a lower bound.
uint64_t dir_size_bytes(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    uint64_t total = 0;
    std::vector<fs::path> stack{dir};
    while (!stack.empty()) {
        const fs::path folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            const fs::file_status st = it->symlink_status(sec);
            if (sec) continue;
            if (fs::is_regular_file(st)) {
                const uint64_t len = it->file_size(sec);
                if (sec) continue;
                // Stays at the maximum instead of wrapping to a small sum that would pass the
                // quota.
                total = len > UINT64_MAX - total ? UINT64_MAX : total + len;
            } else if (fs::is_directory(st)) {
                stack.push_back(it->path());
            }
        }
    }
    return total;
}

std::string QuotaExceeded::message() const {
    return fmt::format("job disk quota exceeded: {}MB used, {}MB allowed", used_mb, quota_mb);
}

std::expected<void, QuotaExceeded> enforce_disk_quota(const std::filesystem::path& dir, uint64_t quota_mb) {
    // Tested here as well, to spare the walk.
    if (quota_mb == 0) return {};
    return check_disk_quota(dir_size_bytes(dir), quota_mb);
}

std::expected<void, QuotaExceeded> check_disk_quota(uint64_t bytes, uint64_t quota_mb) {
    if (quota_mb == 0) return {};
    // Rounded down to whole MiB: with a quota of 10, 10.9 MiB passes and 11 MiB (11534336 bytes)
    // fails.
    const uint64_t used_mb = bytes >> 20;
    if (used_mb > quota_mb) return std::unexpected(QuotaExceeded{used_mb, quota_mb});
    return {};
}

}  // namespace mw_compute::runner
