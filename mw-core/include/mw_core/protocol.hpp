#pragma once
// The signed records that nodes exchange: announcements of what they hold, compute offers and
// job messages. Each travels as compact JSON with its keys in declared order; all but the
// repository announcement are signed over a 32-byte SHA-256 of a domain tag and their fields.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mw_core/identity.hpp"
#include "mw_core/json_record.hpp"
#include "mw_core/types.hpp"

namespace mw_core::protocol {

using Digest = std::array<uint8_t, 32>;

// A hosted repository; signed over its plain fields (no tag, no hash).
struct RepoAnnouncement {
    PeerId owner;
    std::string name;
    std::string description;
    std::string default_branch;
    std::string head;
    std::vector<uint8_t> signature;
    std::optional<std::string> display_name;  // outside the signature; left out of the JSON when absent

    // owner || name || description || default_branch || head
    std::vector<uint8_t> signed_bytes() const;
    void sign(const Identity& id);
    bool verify() const;

    bool operator==(const RepoAnnouncement&) const = default;
    MW_CORE_JSON_RECORD(RepoAnnouncement);
};

struct BlobAnnouncement {
    PeerId peer_id;
    types::BlobId blob_id;
    uint64_t size = 0;
    uint32_t piece_count = 0;
    std::optional<uint32_t> have_pieces;  // outside the signature; absent when the whole blob is held
    std::vector<uint8_t> signature;

    Digest signable_payload() const;
    void sign(const Identity& id);
    bool verify() const;  // under peer_id

    bool operator==(const BlobAnnouncement&) const = default;
    MW_CORE_JSON_RECORD(BlobAnnouncement);
};

struct CollectionAnnouncement {
    PeerId owner;
    std::string manifest_id;
    std::string name;
    uint32_t file_count = 0;
    uint64_t total_size = 0;
    std::vector<uint8_t> signature;

    Digest signable_payload() const;
    void sign(const Identity& id);
    bool verify() const;  // under owner

    bool operator==(const CollectionAnnouncement&) const = default;
    MW_CORE_JSON_RECORD(CollectionAnnouncement);
};

struct ModelAnnouncement {
    PeerId owner;
    std::string manifest_id;
    std::string name;
    std::string architecture;
    uint64_t parameter_count = 0;
    std::optional<std::string> quantization;
    std::string format;
    std::optional<PeerId> seeder;  // outside the signature, but names the signing key when present
    std::vector<uint8_t> signature;

    Digest signable_payload() const;
    // Signs with `id`; the caller sets `seeder` to id's key first when it is not the owner.
    void sign(const Identity& id);
    bool verify() const;  // under seeder when present, else owner

    bool operator==(const ModelAnnouncement&) const = default;
    MW_CORE_JSON_RECORD(ModelAnnouncement);
};

struct CacheAnnouncement {
    PeerId owner;
    std::string key;
    types::BlobId blob_id;
    uint64_t size = 0;
    int64_t updated_at = 0;  // seconds since the Unix epoch
    std::vector<uint8_t> signature;

    Digest signable_payload() const;
    void sign(const Identity& id);
    bool verify() const;  // under owner

    bool operator==(const CacheAnnouncement&) const = default;
    MW_CORE_JSON_RECORD(CacheAnnouncement);
};

// A worker's advert, bound to its key by a proof of work.
struct ComputeOfferMessage {
    PeerId worker_id;
    uint32_t cpu_cores = 0;
    uint64_t ram_mb = 0;
    uint64_t disk_mb = 0;
    bool has_gpu = false;
    uint64_t hourly_rate_sats = 0;
    std::vector<std::string> accepted_chains;
    uint32_t max_concurrent_jobs = 0;
    uint64_t pow_nonce = 0;  // 0 when absent from the JSON
    std::vector<uint8_t> signature;

    Digest signable_payload() const;
    void sign(const Identity& id);
    // The nonce must reach max(bits, 16) zero bits for worker_id, and the signature must hold.
    bool verify_with_bits(uint8_t bits) const;

    bool operator==(const ComputeOfferMessage&) const = default;
    MW_CORE_JSON_RECORD(ComputeOfferMessage);
};

struct JobSubmissionMessage {
    std::string job_id;
    PeerId submitter;
    PeerId repo_owner;
    std::string repo_name;
    std::string commit_sha;
    std::string job_config_json;  // hashed as the exact text carried
    uint32_t min_cpu_cores = 0;
    uint64_t min_ram_mb = 0;
    uint64_t min_disk_mb = 0;
    bool gpu_required = false;
    bool network_access = false;
    uint64_t max_payment_sats = 0;
    std::string preferred_chain;
    std::vector<uint8_t> signature;

    Digest signable_payload() const;
    void sign(const Identity& id);
    bool verify() const;  // under submitter

    bool operator==(const JobSubmissionMessage&) const = default;
    MW_CORE_JSON_RECORD(JobSubmissionMessage);
};

struct JobResultMessage {
    std::string job_id;
    PeerId worker_id;
    std::string result_id;
    int32_t exit_code = 0;
    std::string stdout_hash;
    std::string stderr_hash;
    std::string stdout_tail;
    std::string stderr_tail;
    std::vector<std::pair<std::string, std::string>> artifact_hashes;  // hashed in list order
    std::vector<types::ArtifactBlob> artifact_blobs;                    // hashed by name, stably
    uint64_t execution_time_ms = 0;
    std::map<std::string, std::string> outputs;
    std::string summary_md;  // outside the signature
    // A value that is not finite is carried, written and hashed as 0.0.
    float peak_cpu_percent = 0.0f;
    uint64_t peak_ram_mb = 0;
    uint64_t disk_used_mb = 0;
    std::vector<uint8_t> result_signature;
    std::vector<uint8_t> signature;

    Digest signable_payload() const;
    void sign(const Identity& id);
    bool verify() const;  // under worker_id

    bool operator==(const JobResultMessage&) const = default;
    MW_CORE_JSON_RECORD(JobResultMessage);
};

struct JobCancelMessage {
    std::string job_id;
    PeerId submitter;
    std::string reason;
    std::vector<uint8_t> signature;

    Digest signable_payload() const;
    void sign(const Identity& id);
    bool verify() const;  // under submitter

    bool operator==(const JobCancelMessage&) const = default;
    MW_CORE_JSON_RECORD(JobCancelMessage);
};

}  // namespace mw_core::protocol
