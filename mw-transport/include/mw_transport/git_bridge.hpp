#pragma once
// Reading refs out of a local repository with the git executable.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mw_core/error.hpp"

namespace mw_transport::git_bridge {

// Longest wait for one "show-ref".
inline constexpr std::chrono::seconds kListRefsTimeout{60};

// (object id, ref name) pairs as "git show-ref --head" prints them, HEAD first when it resolves.
// git's own failures (not a repository, no refs) give a shorter or empty list, not an error.
// Blocks the calling thread until git ends.
std::expected<std::vector<std::pair<std::string, std::string>>, mw_core::ContextError> list_refs(
    const std::filesystem::path& repo, std::chrono::milliseconds timeout = kListRefsTimeout);

// The pairs of show-ref output (split at the first space of each line; lines without one skipped).
std::vector<std::pair<std::string, std::string>> parse_show_ref(std::string_view output);

}  // namespace mw_transport::git_bridge
