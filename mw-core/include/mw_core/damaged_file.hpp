#pragma once
// State files that no longer read back. Loading such a file as empty and saving over it would
// make the loss permanent, so the loader moves the file aside first and says so in the log.
#include <filesystem>
#include <optional>
#include <string_view>

namespace mw_core::damaged_file {

// Renames `path` to "{name}.damaged-{UTC time}" (with "-{n}" added while that name is taken) in
// the same folder and logs a warning under `target` naming both and `why`. Gives the new path,
// or none when nothing was at `path` or the rename failed (also logged).
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view target,
                                               std::string_view why);

}  // namespace mw_core::damaged_file
