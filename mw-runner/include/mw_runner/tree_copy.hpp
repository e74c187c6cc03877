#pragma once
// A copy of a folder tree as `cp -a` makes it of a checkout, without a process of its own:
// folders, regular files, symbolic links as links, hard links kept as links, fifos; modes,
// access and modification times, and owner and group where the user may set them. Links are
// never followed (only the top folder itself is opened through one), so nothing outside the
// tree is read. Devices and sockets are refused.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mw_compute::runner {

struct Owner {
    uint32_t uid, gid;
};

// `to` must not exist yet. Returns the bytes of the regular files copied, each name counted (as
// `dir_size_bytes` measures the copy). The error names the entry that failed: "{path}: {reason}";
// a true `cancel` stops the copy with "cancelled". What was copied before a failure stays. With
// an `owner`, everything copied is theirs (files lose their set-id bits), as a chown after it makes it.
std::expected<uint64_t, std::string> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                                           const std::atomic<bool>* cancel = nullptr, std::optional<Owner> owner = std::nullopt);

}  // namespace mw_compute::runner
