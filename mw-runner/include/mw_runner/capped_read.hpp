#pragma once
// Reading back what a job left in its folder, with fixed caps so that a job cannot make the
// worker hold more than the cap in memory. Bytes travel as std::string.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mw_compute::runner {

inline constexpr uint64_t kLogTailCap = 8ull << 20;       // each of stdout.log and stderr.log
inline constexpr uint64_t kOutputsCap = 8ull << 20;       // outputs.env
inline constexpr uint64_t kSummaryCap = 256ull << 10;     // summary.md
inline constexpr uint64_t kArtifactCap = 64ull << 20;     // each artifact
inline constexpr size_t kMaxArtifacts = 16;

// The last `cap` bytes of the file (all of it when shorter); no bytes when it cannot be opened or
// is not a regular file. The first byte may sit inside a UTF-8 sequence or a line.
std::string read_capped_tail(const std::filesystem::path& file, uint64_t cap);

// The whole file when it holds at most `cap` bytes; none when it is missing, unreadable, not a
// regular file or larger. Reads at most cap + 1 bytes.
std::optional<std::string> read_capped_exact(const std::filesystem::path& file, uint64_t cap);

// The same for `rel` below `root`: the path is resolved without ever leaving `root`, so a
// symbolic link (or "..") that leads outside reads as a missing file. Links that stay inside
// are followed where the system can check that (Linux); elsewhere any link reads as missing.
std::string read_capped_tail_beneath(const std::filesystem::path& root, const std::filesystem::path& rel,
                                     uint64_t cap);
std::optional<std::string> read_capped_exact_beneath(const std::filesystem::path& root,
                                                     const std::filesystem::path& rel, uint64_t cap);

// A read-only descriptor (close-on-exec) of the regular file `rel` below `root`, resolved as the
// reads above resolve it; -1 when there is none. The caller closes it.
int open_regular_beneath(const std::filesystem::path& root, const std::filesystem::path& rel);

}  // namespace mw_compute::runner
