#pragma once
// Exporting a whole repository as a git bundle.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_core/error.hpp"

namespace mw_transport::bundle {

inline constexpr std::chrono::seconds kBundleTimeout{600};

// Writes a bundle of every ref of `repo` to `bundle_path` ("git bundle create <path> --all" run
// in the repository; a relative path is taken from there). git's messages go to the daemon's
// own output. Blocks the calling thread until git ends.
std::expected<void, mw_core::ContextError> create_bundle(const std::filesystem::path& repo,
                                                         const std::filesystem::path& bundle_path,
                                                         std::chrono::milliseconds timeout = kBundleTimeout);

// Most commits a fetcher may name as already held; any further ones are not looked at.
inline constexpr std::size_t kMaxHaves = 256;

// A fetcher's "have" as an object id: 40 or 64 hex digits, given in lower case; nothing otherwise.
std::optional<std::string> have_id(std::string_view text);

// Those of `haves` that name commits in `repo`, in their order, each once (one
// "git cat-file --batch-check" run). Unknown ids and other objects are left out.
std::expected<std::vector<std::string>, mw_core::ContextError> known_commits(const std::filesystem::path& repo,
                                                                             const std::vector<std::string>& haves,
                                                                             std::chrono::milliseconds timeout = kBundleTimeout);

// The prerequisite lines of a bundle of `tips` for a receiver that holds `haves` (all commits of
// `repo`): "-<id> <subject>" for each boundary commit, as "git bundle create" writes them.
std::expected<std::string, mw_core::ContextError> prerequisite_lines(const std::filesystem::path& repo,
                                                                     const std::vector<std::string>& tips,
                                                                     const std::vector<std::string>& haves,
                                                                     std::chrono::milliseconds timeout = kBundleTimeout);

}  // namespace mw_transport::bundle
