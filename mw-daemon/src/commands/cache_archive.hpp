#pragma once
// Unpacking of cache archives (gzip'd tar) that may come from another node: every member is
// checked before anything is written, and nothing may land outside the target folder.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "mw_core/failure.hpp"

namespace marrowfen::commands {

// A cache archive may unpack to no more than this (its members' sizes added up) and hold no more
// members than this; a stored archive is at most 256 MiB.
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{1} << 30;
inline constexpr size_t kMaxArchiveMembers = 200'000;

enum class ArchiveFailure : uint8_t {
    Refused,  // a member was refused: nothing was written
    Failed,   // the archive could not be read, or a write failed part-way
};
using ArchiveError = mw_core::Failure<ArchiveFailure>;

// Unpacks `archive` into the existing folder `target`. Refused, before any write: absolute member
// names, names with a ".." part, members that lie beneath a symbolic link of the archive, symbolic
// links whose target is absolute or leads out of `target`, hard links to anything but a regular
// file earlier in the archive, device files, fifos and sockets, and archives past the bounds above. Written files get no set-id
// bits and the caller's umask; ownership is not restored.
std::expected<void, ArchiveError> extract_cache_archive(const std::filesystem::path& archive,
                                                        const std::filesystem::path& target);

}  // namespace marrowfen::commands
