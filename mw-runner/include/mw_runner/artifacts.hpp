#pragma once
// Job artifacts: which configured entries are safe to read, reading them from the workspace, and
// handing them to the store of the worker (the blob store in the daemon).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mw_core/types.hpp"

namespace mw_compute::runner {

// Where both runners store artifacts. Called from the job's thread after the job has ended;
// implementations must be safe to share between threads.
class ArtifactSink {
public:
    virtual ~ArtifactSink() = default;
    // The stored blob, or the store's error text.
    virtual std::expected<mw_core::types::ArtifactBlob, std::string> store_artifact(std::string_view name,
                                                                                   std::string_view bytes) = 0;
};

// (entry as written in the configuration, content)
using CollectedArtifact = std::pair<std::string, std::string>;

// The entry as a path relative to the workspace, or none when it is absolute or has a ".."
// component. "." components and repeated separators stay; the empty entry names the workspace.
std::optional<std::filesystem::path> sanitize_artifact_path(std::string_view entry);

// Reads the first 16 entries below `workspace`, each whole and at most 64 MiB, in order. Unsafe
// entries, and files that are missing, larger, not regular or reached through a link leading out
// of the workspace, are skipped with a warning under `log_target`.
std::vector<CollectedArtifact> collect_artifacts(const std::filesystem::path& workspace,
                                                 const std::vector<std::string>& entries,
                                                 std::string_view log_target);

// Stores each artifact through the sink, in order; a refused one is logged and left out. Without
// a sink nothing is stored.
std::vector<mw_core::types::ArtifactBlob> persist_artifacts(const std::shared_ptr<ArtifactSink>& sink,
                                                            const std::vector<CollectedArtifact>& artifacts);

}  // namespace mw_compute::runner
