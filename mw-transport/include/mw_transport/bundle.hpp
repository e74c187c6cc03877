#pragma once
// Exporting a whole repository as a git bundle.
#include <chrono>
#include <expected>
#include <filesystem>

#include "mw_core/error.hpp"

namespace mw_transport::bundle {

inline constexpr std::chrono::seconds kBundleTimeout{600};

// Writes a bundle of every ref of `repo` to `bundle_path` ("git bundle create <path> --all" run
// in the repository; a relative path is taken from there). git's messages go to the daemon's
// own output. Blocks the calling thread until git ends.
std::expected<void, mw_core::Error> create_bundle(const std::filesystem::path& repo,
                                                  const std::filesystem::path& bundle_path,
                                                  std::chrono::milliseconds timeout = kBundleTimeout);

}  // namespace mw_transport::bundle
