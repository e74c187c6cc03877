/*
 * Reads a job's declared output files into memory and later hands them to a sink. Each path is
 * first checked as text, then opened by a reader that stays beneath the workspace and enforces the
 * size cap. An entry that fails at either stage is logged and skipped, so it does not cost the job
 * its other artifacts.
 */
#include "mw_runner/artifacts.hpp"

#include "mw_runner/capped_read.hpp"
#include "mw_core/log.hpp"
#include "runner_log.hpp"

namespace mw_compute::runner {

// Looks at whole path components only: "out/../x" is refused although it would stay inside,
// "out/..x" passes. Symbolic links are left to the read.
std::optional<std::filesystem::path> sanitize_artifact_path(std::string_view entry) {
    std::filesystem::path p{std::string(entry)};
    if (entry.starts_with('/') || p.is_absolute()) return std::nullopt;
    for (const auto& part : p)
        if (part == "..") return std::nullopt;
    return p;
}

std::vector<CollectedArtifact> collect_artifacts(const std::filesystem::path& workspace,
                                                 const std::vector<std::string>& entries,
                                                 std::string_view log_target) {
    std::vector<CollectedArtifact> out;
    // A skipped entry still uses up its place within the limit.
    const size_t n = std::min(entries.size(), kMaxArtifacts);
    for (size_t i = 0; i < n; ++i) {
        const std::string& entry = entries[i];
        auto rel = sanitize_artifact_path(entry);
        if (!rel) {
            mw_core::log::warn(log_target, "Skipping artifact with unsafe path: {}", log_text(entry));
            continue;
        }
        auto bytes = read_capped_exact_beneath(workspace, *rel, kArtifactCap);
        if (!bytes) {
            mw_core::log::warn(log_target, "Skipping artifact {}: missing or oversized", log_text(entry));
            continue;
        }
        out.emplace_back(entry, std::move(*bytes));
    }
    return out;
}

std::vector<mw_core::types::ArtifactBlob> persist_artifacts(const std::shared_ptr<ArtifactSink>& sink,
                                                            const std::vector<CollectedArtifact>& artifacts) {
    std::vector<mw_core::types::ArtifactBlob> stored;
    // Without a sink the result is empty. It can also be shorter than `artifacts`, so the two must
    // not be matched by index.
    if (!sink) return stored;
    for (const auto& [name, bytes] : artifacts) {
        auto blob = sink->store_artifact(name, bytes);
        if (blob) {
            stored.push_back(std::move(*blob));
        } else {
            mw_core::log::warn(kRunnerTarget, "artifact {} bytes not stored: {}", log_text(name), log_text(blob.error()));
        }
    }
    return stored;
}

}  // namespace mw_compute::runner
