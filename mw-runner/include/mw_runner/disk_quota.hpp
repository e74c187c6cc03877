#pragma once
// Disk use of a job folder and its quota. Both walk the file system and block: the runners call
// them on a blocking thread while a job runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace mw_compute::runner {

// Sum of the lengths of the regular files below `dir`, saturating. Symbolic links are never
// followed or counted; folders and entries that cannot be read are skipped.
uint64_t dir_size_bytes(const std::filesystem::path& dir);

struct QuotaExceeded {
    uint64_t used_mb = 0;
    uint64_t quota_mb = 0;
    // "job disk quota exceeded: {used}MB used, {quota}MB allowed"
    std::string message() const;
};

// Whole MiB used (rounded down) against `quota_mb`; a quota of 0 always passes without a walk.
// Equal to the quota passes.
std::expected<void, QuotaExceeded> enforce_disk_quota(const std::filesystem::path& dir, uint64_t quota_mb);

// The same check of `bytes` already measured (a copy that counted what it wrote).
std::expected<void, QuotaExceeded> check_disk_quota(uint64_t bytes, uint64_t quota_mb);

}  // namespace mw_compute::runner
