#pragma once
// The signed outcome of one job run, and the in-memory store of results. The signed payload is a
// contract between nodes: a submitter checks a worker's result with it, byte for byte.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mw_core/crypto.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/time.hpp"
#include "mw_core/types.hpp"

namespace mw_compute::result {

using mw_core::Identity;
using mw_core::PeerId;
using mw_core::types::ArtifactBlob;

// Characters (Unicode scalar values) kept of each output stream.
inline constexpr size_t kTailChars = 8192;

// Peak use of one run; all 0 for local jobs.
struct ResourceUsage {
    float peak_cpu_percent = 0.0f;
    uint64_t peak_ram_mb = 0;
    uint64_t disk_used_mb = 0;
};

// One artifact as collected: its entry as written in the configuration, and its bytes (owned by
// the caller for the duration of the call).
struct CollectedArtifact {
    std::string name;
    std::string_view bytes;
};

// The step whose failure decided a job's exit code, and where its commands stand in run.sh.
struct FailedStep {
    std::string name;
    uint32_t first_line = 0, last_line = 0;  // 1-based, inclusive
    bool operator==(const FailedStep&) const = default;
};

// What a failed job's script held, so its failure can be read after its folder is gone: lines of
// run.sh with the job's secret values masked, starting at line `first_line`. Empty: nothing kept.
struct KeptScript {
    std::string text;
    uint32_t first_line = 1;
    bool whole = false;  // the whole script, not only the failing step's lines
    std::optional<FailedStep> failed_step;
    bool operator==(const KeptScript&) const = default;
};

// How long one step of a job's script ran, as the script itself timed it.
struct StepTime {
    uint32_t index = 0;  // 0-based, in the job's steps
    uint64_t duration_ms = 0;
    bool operator==(const StepTime&) const = default;
};

struct JobResult {
    std::string id;
    std::string job_id;
    PeerId worker_id;
    int32_t exit_code = 0;
    std::string stdout_hash;  // SHA-256, 64 lower-case hex digits
    std::string stderr_hash;
    std::string stdout_tail;  // tail_text of the stream
    std::string stderr_tail;
    std::vector<std::pair<std::string, std::string>> artifacts;  // (name, hex SHA-256), collection order
    std::vector<ArtifactBlob> artifact_blobs;
    std::string summary_md;  // not signed
    std::vector<uint8_t> signature;
    std::map<std::string, std::string> outputs;
    uint64_t execution_time_ms = 0;
    float peak_cpu_percent = 0.0f;
    uint64_t peak_ram_mb = 0;
    uint64_t disk_used_mb = 0;
    mw_core::time::UtcTime created_at;  // kept locally; not signed, not sent
    KeptScript script;                  // kept locally for a failed run; not signed, not sent
    std::vector<StepTime> step_times;   // kept locally, each step that ran to its end; not signed, not sent

    // A signed result with a fresh id, digests and tails of the two streams as given (already
    // capped and redacted by the runner) and one (name, digest) pair per artifact.
    static JobResult create(const Identity& identity, std::string job_id, int32_t exit_code, std::string_view stdout_bytes,
                            std::string_view stderr_bytes, std::span<const CollectedArtifact> artifacts,
                            uint64_t execution_time_ms, ResourceUsage usage);

    void set_artifact_blobs(const Identity& identity, std::vector<ArtifactBlob> blobs);
    void set_outputs(const Identity& identity, std::map<std::string, std::string> outputs);
    // The summary is outside the signature, so nothing is signed again.
    void set_summary(std::string summary) { summary_md = std::move(summary); }

    mw_core::crypto::Digest signable_payload() const;
    // Whether `signature` is worker_id's over the payload; every failure is false.
    bool verify() const;

    bool operator==(const JobResult&) const = default;
};

// Two runs agree when their exit codes, stream digests and outputs are equal.
bool results_match(const JobResult& a, const JobResult& b);

// The bytes as UTF-8 (bad sequences replaced by U+FFFD), cut to their last kTailChars characters.
std::string tail_text(std::string_view bytes);

class JobResultStore {
public:
    JobResultStore() = default;

    // Stores the result under its id and makes it its job's latest; older results stay. False, and
    // nothing stored, when the id already names a result of another job.
    bool add(JobResult result);
    const JobResult* get(std::string_view result_id) const;
    // The latest result added for the job.
    const JobResult* for_job(std::string_view job_id) const;
    // Drops every result of the job (when the job itself leaves the store).
    void remove_job(std::string_view job_id);
    size_t size() const { return results_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    template <class V>
    using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;
    Map<JobResult> results_;
    Map<std::string> latest_;                // job id -> result id
    Map<std::vector<std::string>> by_job_;  // job id -> every result id stored for it
};

}  // namespace mw_compute::result
