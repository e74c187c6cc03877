/*
 * Builds a worker's signed record of one finished job and keeps such records for lookup.
 * JobResult::create fills the fields and signs them last; the two setters replace one part and
 * sign again, and verify checks against the worker's own id. All of them go through
 * signable_payload, so it alone decides what the signature covers. JobResultStore holds the
 * results by id, the ids by job and the latest id per job, and add and remove_job have to keep
 * these three maps in step.
 */
#include "mw_jobs/result.hpp"

#include <algorithm>
#include <cmath>

#include "mw_core/hex.hpp"
#include "mw_core/signing.hpp"
#include "mw_core/utf8.hpp"

namespace mw_compute::result {

namespace {

std::string hex_sha256(std::string_view bytes) { return mw_core::hex::encode(mw_core::crypto::sha256(bytes)); }

}  // namespace

std::string tail_text(std::string_view bytes) {
    // Decoded first, so the limit counts characters of the text that is stored and not raw output
    // bytes.
    std::string text = mw_core::utf8::decode_lossy(bytes);
    // Walk back over kTailChars character starts (bytes that are not continuation bytes).
    size_t chars = 0;
    size_t i = text.size();
    while (i > 0) {
        size_t start = i - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // The character just passed is one too many, so the text starts after it: with a limit of
        // 2, "abc" counts c, b, then a as the third while i is still 1, and gives "bc".
        if (++chars > kTailChars) return text.substr(i);
        i = start;
    }
    return text;
}

JobResult JobResult::create(const Identity& identity, std::string job_id, int32_t exit_code,
                            std::string_view stdout_bytes, std::string_view stderr_bytes,
                            std::span<const CollectedArtifact> artifacts, uint64_t execution_time_ms,
                            ResourceUsage usage) {
    JobResult r;
    r.id = mw_core::crypto::uuid_v4();
    r.job_id = std::move(job_id);
    r.worker_id = identity.peer_id();
    r.exit_code = exit_code;
    r.stdout_hash = hex_sha256(stdout_bytes);
    r.stderr_hash = hex_sha256(stderr_bytes);
    r.stdout_tail = tail_text(stdout_bytes);
    r.stderr_tail = tail_text(stderr_bytes);
    r.artifacts.reserve(artifacts.size());
    for (const auto& a : artifacts) r.artifacts.emplace_back(a.name, hex_sha256(a.bytes));
    r.execution_time_ms = execution_time_ms;
    // A reading that is not a number travels as 0 in the result message; signing the same value
    // keeps the submitter's check of the signature whole.
    r.peak_cpu_percent = std::isfinite(usage.peak_cpu_percent) ? usage.peak_cpu_percent : 0.0f;
    r.peak_ram_mb = usage.peak_ram_mb;
    r.disk_used_mb = usage.disk_used_mb;
    r.created_at = mw_core::time::UtcTime::now();
    // Signed after the other fields are set, because the payload reads them.
    r.signature = mw_core::signing::sign_digest(identity, r.signable_payload());
    return r;
}

// The blobs are part of the payload, so the old signature no longer fits and a new one is made.
// The identity has to be the one in worker_id, or verify fails.
void JobResult::set_artifact_blobs(const Identity& identity, std::vector<ArtifactBlob> blobs) {
    artifact_blobs = std::move(blobs);
    signature = mw_core::signing::sign_digest(identity, signable_payload());
}

void JobResult::set_outputs(const Identity& identity, std::map<std::string, std::string> values) {
    outputs = std::move(values);
    signature = mw_core::signing::sign_digest(identity, signable_payload());
}

// The order and kind of the fields are the signed format: a change here makes results signed
// before it fail verify.
mw_core::crypto::Digest JobResult::signable_payload() const {
    mw_core::signing::Payload p("marrowfen:job-result:");
    p.text(id).text(job_id).key(worker_id).le(exit_code);
    p.text(stdout_hash).text(stderr_hash).text(stdout_tail).text(stderr_tail);
    // Artifacts go in as stored, so unlike the blobs below, their order counts.
    for (const auto& [name, digest] : artifacts) p.text(name).text(digest);
    // Blobs in name order (unsigned bytes; equal names keep their order), so the order in which
    // they were stored does not matter.
    std::vector<const ArtifactBlob*> blobs;
    blobs.reserve(artifact_blobs.size());
    for (const auto& b : artifact_blobs) blobs.push_back(&b);
    std::stable_sort(blobs.begin(), blobs.end(),
                     [](const ArtifactBlob* a, const ArtifactBlob* b) { return a->name < b->name; });
    for (const auto* b : blobs) p.text(b->name).id(b->blob_id).le(b->size);
    // std::map iterates in unsigned byte order of the keys.
    for (const auto& [k, v] : outputs) p.text0(k).text0(v);
    return p.le(execution_time_ms).f32(peak_cpu_percent).le(peak_ram_mb).le(disk_used_mb).finish();
}

bool JobResult::verify() const { return mw_core::signing::signed_by(worker_id, signable_payload(), signature); }

// Ids, times, resource use and artifacts are not compared, so two workers' runs of one job can
// match.
bool results_match(const JobResult& a, const JobResult& b) {
    return a.exit_code == b.exit_code && a.stdout_hash == b.stdout_hash && a.stderr_hash == b.stderr_hash &&
           a.outputs == b.outputs;
}

bool JobResultStore::add(JobResult result) {
    // Result ids come from workers; one must never take the place of another job's result.
    if (auto it = results_.find(result.id); it != results_.end() && it->second.job_id != result.job_id) return false;
    // The same id sent again for the same job replaces the stored result and becomes the latest,
    // but is listed only once under its job.
    latest_.insert_or_assign(result.job_id, result.id);
    auto& ids = by_job_[result.job_id];
    if (std::find(ids.begin(), ids.end(), result.id) == ids.end()) ids.push_back(result.id);
    // Copied, because a key taken from result.id would refer into the object that is moved in the
    // same call.
    std::string id = result.id;
    results_.insert_or_assign(std::move(id), std::move(result));
    return true;
}

const JobResult* JobResultStore::get(std::string_view result_id) const {
    auto it = results_.find(result_id);
    return it == results_.end() ? nullptr : &it->second;
}

const JobResult* JobResultStore::for_job(std::string_view job_id) const {
    auto it = latest_.find(job_id);
    if (it == latest_.end()) return nullptr;
    return get(it->second);
}

void JobResultStore::remove_job(std::string_view job_id) {
    auto it = by_job_.find(job_id);
    if (it == by_job_.end()) return;
    for (const auto& id : it->second) {
        auto r = results_.find(id);
        // The job is compared again, so only results of this job are erased.
        if (r != results_.end() && r->second.job_id == job_id) results_.erase(r);
    }
    by_job_.erase(it);
    if (auto l = latest_.find(job_id); l != latest_.end()) latest_.erase(l);
}

}  // namespace mw_compute::result
