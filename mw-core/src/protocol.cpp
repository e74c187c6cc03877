/*
 * Turns announcements and job messages into JSON and back, and signs and checks them. Each message
 * has a reader and a writer that must agree on the keys, tied to the type by the macro lines, and
 * a function that lays out its fields as the bytes to sign. Signing and checking both rebuild
 * those bytes from the current fields, so the signed fields must be final before sign() is called.
 * RepoAnnouncement signs its bytes directly; the others sign a Digest built by Payload under a tag
 * of their own. Compute offers must also carry a proof-of-work nonce.
 */
#include "mw_core/protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "mw_core/json.hpp"
#include "mw_core/pow.hpp"
#include "mw_core/record_json.hpp"
#include "mw_core/signing.hpp"

namespace mw_core::json {
// An artifact pair: an array of exactly two strings.
template <>
struct Codec<std::pair<std::string, std::string>> {
    // The size is settled before either element is touched, so v[0] and v[1] exist when they are
    // read. Three elements end in "invalid length 3, expected a tuple of size 2"; an element that
    // is not a string has "[0]" or "[1]" added to its error, which tells the two halves apart.
    static std::expected<std::pair<std::string, std::string>, JsonError> read(const Json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a tuple of size 2"));
        if (v.size() != 2)
            return std::unexpected(JsonError{"invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2"});
        auto a = Codec<std::string>::read(v[0]);
        if (!a) return std::unexpected(nested(a.error(), "[0]"));
        auto b = Codec<std::string>::read(v[1]);
        if (!b) return std::unexpected(nested(b.error(), "[1]"));
        return std::pair{std::move(*a), std::move(*b)};
    }
    static Json write(const std::pair<std::string, std::string>& p) { return Json::array({p.first, p.second}); }
};
}  // namespace mw_core::json

namespace mw_core::protocol {

using json::ByteArray;
using json::Json;
using json::JsonError;
using json::RecordReader;
using signing::Payload;
using types::ArtifactBlob;
using types::BlobId;

namespace {

// Wrapping the bytes in ByteArray picks the same codec that the readers ask for with
// req<ByteArray>, so signatures are written in the form they are read in.
Json sig_json(const std::vector<uint8_t>& s) { return json::write(ByteArray{s}); }

// A CPU figure that is not finite has no JSON number; it travels and is signed as 0.0 so that
// the result stays readable and verifiable.
float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// Any JSON number; one beyond the single-precision range would be infinite, so it reads as 0.0.
float f32_from_json(double d) {
    // The range test has to come before the cast: converting a double beyond the float range is
    // undefined behaviour in C++. For example 1e39 exceeds the float maximum of about 3.4e38 and
    // becomes 0.0, while 99.5 passes through.
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) return 0.0f;
    return static_cast<float>(d);
}

// The shortest text that reads back to the same single-precision value, as a JSON number.
Json f32_json(float x) {
    char buf[64];
    // Going through text avoids the digits that plain widening would add: 0.1f widened to double
    // prints as 0.10000000149011612, but its shortest text "0.1" parses to the double 0.1. The 64
    // bytes are ample for the shortest form of a float, which is why ec is not examined.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, finite_or_zero(x));
    double d = 0;
    std::from_chars(buf, end, d);
    (void)ec;
    return d;
}

// ---- RepoAnnouncement ----

std::expected<RepoAnnouncement, JsonError> read_repo(const Json& v) {
    // Seven fields are read, six of them required: the 7 and 6 match what write_repo emits with
    // and without display_name. A new field has to be added to the reader, the writer and these
    // numbers together.
    MW_TRY(r, RecordReader::of(v, "RepoAnnouncement", 7, 6));
    MW_TRY(owner, r.req<PeerId>("owner"));
    MW_TRY(name, r.req<std::string>("name"));
    MW_TRY(description, r.req<std::string>("description"));
    MW_TRY(default_branch, r.req<std::string>("default_branch"));
    MW_TRY(head, r.req<std::string>("head"));
    MW_TRY(signature, r.req<ByteArray>("signature"));
    MW_TRY(display_name, r.opt<std::string>("display_name"));
    // The values fill the record by position, so their order must follow the struct. The strings
    // in a row here would swap without a compiler error if two were exchanged.
    return RepoAnnouncement{owner,           std::move(name),            std::move(description), std::move(default_branch),
                            std::move(head), std::move(signature.bytes), std::move(display_name)};
}

Json write_repo(const RepoAnnouncement& a) {
    Json o = Json::object();
    o["owner"] = json::write(a.owner);
    o["name"] = a.name;
    o["description"] = a.description;
    o["default_branch"] = a.default_branch;
    o["head"] = a.head;
    o["signature"] = sig_json(a.signature);
    // The key is left out altogether when there is no display name, unlike the optional fields of
    // the other records, whose keys are written in either case.
    if (a.display_name) o["display_name"] = *a.display_name;
    return o;
}

// ---- BlobAnnouncement ----

std::expected<BlobAnnouncement, JsonError> read_blob(const Json& v) {
    MW_TRY(r, RecordReader::of(v, "BlobAnnouncement", 6));
    MW_TRY(peer_id, r.req<PeerId>("peer_id"));
    MW_TRY(blob_id, r.req<BlobId>("blob_id"));
    MW_TRY(size, r.req<uint64_t>("size"));
    MW_TRY(piece_count, r.req<uint32_t>("piece_count"));
    // Read with opt, so the result may be empty; write_blob still emits the key every time, which
    // keeps the written record at the six fields counted above.
    MW_TRY(have_pieces, r.opt<uint32_t>("have_pieces"));
    MW_TRY(signature, r.req<ByteArray>("signature"));
    return BlobAnnouncement{peer_id, blob_id, size, piece_count, have_pieces, std::move(signature.bytes)};
}

Json write_blob(const BlobAnnouncement& a) {
    Json o = Json::object();
    o["peer_id"] = json::write(a.peer_id);
    o["blob_id"] = json::write(a.blob_id);
    o["size"] = a.size;
    o["piece_count"] = a.piece_count;
    o["have_pieces"] = json::write(a.have_pieces);
    o["signature"] = sig_json(a.signature);
    return o;
}

// ---- CollectionAnnouncement ----

std::expected<CollectionAnnouncement, JsonError> read_collection(const Json& v) {
    MW_TRY(r, RecordReader::of(v, "CollectionAnnouncement", 6));
    MW_TRY(owner, r.req<PeerId>("owner"));
    MW_TRY(manifest_id, r.req<std::string>("manifest_id"));
    MW_TRY(name, r.req<std::string>("name"));
    MW_TRY(file_count, r.req<uint32_t>("file_count"));
    MW_TRY(total_size, r.req<uint64_t>("total_size"));
    MW_TRY(signature, r.req<ByteArray>("signature"));
    // file_count and total_size are both integers and stand side by side, so exchanging them would
    // still be accepted or at most draw a narrowing error; keep the struct's order.
    return CollectionAnnouncement{owner, std::move(manifest_id), std::move(name), file_count, total_size,
                                  std::move(signature.bytes)};
}

Json write_collection(const CollectionAnnouncement& a) {
    Json o = Json::object();
    o["owner"] = json::write(a.owner);
    o["manifest_id"] = a.manifest_id;
    o["name"] = a.name;
    o["file_count"] = a.file_count;
    o["total_size"] = a.total_size;
    o["signature"] = sig_json(a.signature);
    return o;
}

// ---- ModelAnnouncement ----

std::expected<ModelAnnouncement, JsonError> read_model(const Json& v) {
    // The 9 counts the two optional fields as well, because write_model emits quantization and
    // seeder whether or not they hold a value.
    MW_TRY(r, RecordReader::of(v, "ModelAnnouncement", 9));
    MW_TRY(owner, r.req<PeerId>("owner"));
    MW_TRY(manifest_id, r.req<std::string>("manifest_id"));
    MW_TRY(name, r.req<std::string>("name"));
    MW_TRY(architecture, r.req<std::string>("architecture"));
    MW_TRY(parameter_count, r.req<uint64_t>("parameter_count"));
    MW_TRY(quantization, r.opt<std::string>("quantization"));
    MW_TRY(format, r.req<std::string>("format"));
    MW_TRY(seeder, r.opt<PeerId>("seeder"));
    MW_TRY(signature, r.req<ByteArray>("signature"));
    // Four of these members are plain strings, and position alone decides which is which; a field
    // added to the struct needs its value at the same place here.
    return ModelAnnouncement{owner,           std::move(manifest_id),  std::move(name),
                             std::move(architecture), parameter_count, std::move(quantization),
                             std::move(format), seeder,               std::move(signature.bytes)};
}

Json write_model(const ModelAnnouncement& a) {
    Json o = Json::object();
    o["owner"] = json::write(a.owner);
    o["manifest_id"] = a.manifest_id;
    o["name"] = a.name;
    o["architecture"] = a.architecture;
    o["parameter_count"] = a.parameter_count;
    o["quantization"] = json::write(a.quantization);
    o["format"] = a.format;
    o["seeder"] = json::write(a.seeder);
    o["signature"] = sig_json(a.signature);
    return o;
}

// ---- CacheAnnouncement ----

std::expected<CacheAnnouncement, JsonError> read_cache(const Json& v) {
    MW_TRY(r, RecordReader::of(v, "CacheAnnouncement", 6));
    MW_TRY(owner, r.req<PeerId>("owner"));
    MW_TRY(key, r.req<std::string>("key"));
    MW_TRY(blob_id, r.req<BlobId>("blob_id"));
    MW_TRY(size, r.req<uint64_t>("size"));
    MW_TRY(updated_at, r.req<int64_t>("updated_at"));
    MW_TRY(signature, r.req<ByteArray>("signature"));
    // The key is moved and the fixed-size values are passed as they are; size and updated_at
    // differ only in signedness, so their order deserves care.
    return CacheAnnouncement{owner, std::move(key), blob_id, size, updated_at, std::move(signature.bytes)};
}

Json write_cache(const CacheAnnouncement& a) {
    Json o = Json::object();
    o["owner"] = json::write(a.owner);
    o["key"] = a.key;
    o["blob_id"] = json::write(a.blob_id);
    o["size"] = a.size;
    o["updated_at"] = a.updated_at;
    o["signature"] = sig_json(a.signature);
    return o;
}

// ---- ComputeOfferMessage ----

std::expected<ComputeOfferMessage, JsonError> read_offer(const Json& v) {
    MW_TRY(r, RecordReader::of(v, "ComputeOfferMessage", 10));
    MW_TRY(worker_id, r.req<PeerId>("worker_id"));
    MW_TRY(cpu_cores, r.req<uint32_t>("cpu_cores"));
    MW_TRY(ram_mb, r.req<uint64_t>("ram_mb"));
    MW_TRY(disk_mb, r.req<uint64_t>("disk_mb"));
    MW_TRY(has_gpu, r.req<bool>("has_gpu"));
    MW_TRY(hourly_rate_sats, r.req<uint64_t>("hourly_rate_sats"));
    MW_TRY(accepted_chains, r.req<std::vector<std::string>>("accepted_chains"));
    MW_TRY(max_concurrent_jobs, r.req<uint32_t>("max_concurrent_jobs"));
    // The one field here read through or_default instead of req, so a record without it is not
    // refused at this point. The nonce is judged later, by verify_with_bits, which hashes whatever
    // value ended up here.
    MW_TRY(pow_nonce, r.or_default<uint64_t>("pow_nonce"));
    MW_TRY(signature, r.req<ByteArray>("signature"));
    return ComputeOfferMessage{worker_id,        cpu_cores,  ram_mb,   disk_mb, has_gpu, hourly_rate_sats,
                               std::move(accepted_chains), max_concurrent_jobs, pow_nonce, std::move(signature.bytes)};
}

Json write_offer(const ComputeOfferMessage& m) {
    Json o = Json::object();
    o["worker_id"] = json::write(m.worker_id);
    o["cpu_cores"] = m.cpu_cores;
    o["ram_mb"] = m.ram_mb;
    o["disk_mb"] = m.disk_mb;
    o["has_gpu"] = m.has_gpu;
    o["hourly_rate_sats"] = m.hourly_rate_sats;
    o["accepted_chains"] = json::write(m.accepted_chains);
    o["max_concurrent_jobs"] = m.max_concurrent_jobs;
    // Written every time, even though the reader could do without it, so the record has the ten
    // fields that read_offer counts.
    o["pow_nonce"] = m.pow_nonce;
    o["signature"] = sig_json(m.signature);
    return o;
}

// ---- JobSubmissionMessage ----

std::expected<JobSubmissionMessage, JsonError> read_submission(const Json& v) {
    MW_TRY(r, RecordReader::of(v, "JobSubmissionMessage", 14));
    MW_TRY(job_id, r.req<std::string>("job_id"));
    MW_TRY(submitter, r.req<PeerId>("submitter"));
    MW_TRY(repo_owner, r.req<PeerId>("repo_owner"));
    MW_TRY(repo_name, r.req<std::string>("repo_name"));
    MW_TRY(commit_sha, r.req<std::string>("commit_sha"));
    // The job configuration is carried as one string and not as a nested object. It is not parsed
    // here, and signable_payload hashes this same string, so no re-serialising can come between
    // signing and checking.
    MW_TRY(job_config_json, r.req<std::string>("job_config_json"));
    MW_TRY(min_cpu_cores, r.req<uint32_t>("min_cpu_cores"));
    MW_TRY(min_ram_mb, r.req<uint64_t>("min_ram_mb"));
    MW_TRY(min_disk_mb, r.req<uint64_t>("min_disk_mb"));
    MW_TRY(gpu_required, r.req<bool>("gpu_required"));
    MW_TRY(network_access, r.req<bool>("network_access"));
    MW_TRY(max_payment_sats, r.req<uint64_t>("max_payment_sats"));
    MW_TRY(preferred_chain, r.req<std::string>("preferred_chain"));
    MW_TRY(signature, r.req<ByteArray>("signature"));
    // submitter and repo_owner are both PeerIds, and the three minimums are neighbouring integers,
    // so a wrong order here would compile and assign the values to the wrong fields.
    return JobSubmissionMessage{std::move(job_id),    submitter,     repo_owner,     std::move(repo_name),
                                std::move(commit_sha), std::move(job_config_json), min_cpu_cores, min_ram_mb,
                                min_disk_mb,          gpu_required,  network_access, max_payment_sats,
                                std::move(preferred_chain), std::move(signature.bytes)};
}

Json write_submission(const JobSubmissionMessage& m) {
    Json o = Json::object();
    o["job_id"] = m.job_id;
    o["submitter"] = json::write(m.submitter);
    o["repo_owner"] = json::write(m.repo_owner);
    o["repo_name"] = m.repo_name;
    o["commit_sha"] = m.commit_sha;
    o["job_config_json"] = m.job_config_json;
    o["min_cpu_cores"] = m.min_cpu_cores;
    o["min_ram_mb"] = m.min_ram_mb;
    o["min_disk_mb"] = m.min_disk_mb;
    o["gpu_required"] = m.gpu_required;
    o["network_access"] = m.network_access;
    o["max_payment_sats"] = m.max_payment_sats;
    o["preferred_chain"] = m.preferred_chain;
    o["signature"] = sig_json(m.signature);
    return o;
}

// ---- JobResultMessage ----

std::expected<JobResultMessage, JsonError> read_result(const Json& v) {
    // The 18 counts every field below, including those read with or_default. write_result emits
    // all 18, so what this code writes has the full set.
    MW_TRY(r, RecordReader::of(v, "JobResultMessage", 18));
    JobResultMessage m;
    MW_TRY(job_id, r.req<std::string>("job_id"));
    MW_TRY(worker_id, r.req<PeerId>("worker_id"));
    MW_TRY(result_id, r.req<std::string>("result_id"));
    MW_TRY(exit_code, r.req<int32_t>("exit_code"));
    MW_TRY(stdout_hash, r.req<std::string>("stdout_hash"));
    MW_TRY(stderr_hash, r.req<std::string>("stderr_hash"));
    MW_TRY(stdout_tail, r.req<std::string>("stdout_tail"));
    MW_TRY(stderr_tail, r.req<std::string>("stderr_tail"));
    // The extra parentheses are needed: the preprocessor does not know template brackets, and
    // without them the comma inside the pair type would split the macro argument. The same goes
    // for the map type of outputs.
    MW_TRY(artifact_hashes, (r.req<std::vector<std::pair<std::string, std::string>>>("artifact_hashes")));
    MW_TRY(artifact_blobs, r.or_default<std::vector<ArtifactBlob>>("artifact_blobs"));
    MW_TRY(execution_time_ms, r.req<uint64_t>("execution_time_ms"));
    MW_TRY(outputs, (r.or_default<std::map<std::string, std::string>>("outputs")));
    MW_TRY(summary_md, r.or_default<std::string>("summary_md"));
    // Read as double and narrowed only by f32_from_json below, so that a number too large for a
    // float becomes 0.0 there and does not fail the whole record.
    MW_TRY(peak_cpu_percent, r.or_default<double>("peak_cpu_percent"));
    MW_TRY(peak_ram_mb, r.or_default<uint64_t>("peak_ram_mb"));
    MW_TRY(disk_used_mb, r.or_default<uint64_t>("disk_used_mb"));
    MW_TRY(result_signature, r.req<ByteArray>("result_signature"));
    MW_TRY(signature, r.req<ByteArray>("signature"));
    // The message is filled by member name only after every field has been read, so no partly
    // filled message is returned. With this many fields of equal type, names are also less easily
    // confused than positions.
    m.job_id = std::move(job_id);
    m.worker_id = worker_id;
    m.result_id = std::move(result_id);
    m.exit_code = exit_code;
    m.stdout_hash = std::move(stdout_hash);
    m.stderr_hash = std::move(stderr_hash);
    m.stdout_tail = std::move(stdout_tail);
    m.stderr_tail = std::move(stderr_tail);
    m.artifact_hashes = std::move(artifact_hashes);
    m.artifact_blobs = std::move(artifact_blobs);
    m.execution_time_ms = execution_time_ms;
    m.outputs = std::move(outputs);
    m.summary_md = std::move(summary_md);
    m.peak_cpu_percent = f32_from_json(peak_cpu_percent);
    m.peak_ram_mb = peak_ram_mb;
    m.disk_used_mb = disk_used_mb;
    m.result_signature = std::move(result_signature.bytes);
    m.signature = std::move(signature.bytes);
    return m;
}

Json write_result(const JobResultMessage& m) {
    Json o = Json::object();
    o["job_id"] = m.job_id;
    o["worker_id"] = json::write(m.worker_id);
    o["result_id"] = m.result_id;
    o["exit_code"] = m.exit_code;
    o["stdout_hash"] = m.stdout_hash;
    o["stderr_hash"] = m.stderr_hash;
    o["stdout_tail"] = m.stdout_tail;
    o["stderr_tail"] = m.stderr_tail;
    // Both artifact lists are written in the order the message holds them. The sorting in
    // signable_payload works on a separate list of pointers and does not show up in the JSON.
    o["artifact_hashes"] = json::write(m.artifact_hashes);
    o["artifact_blobs"] = json::write(m.artifact_blobs);
    o["execution_time_ms"] = m.execution_time_ms;
    o["outputs"] = json::write(m.outputs);
    o["summary_md"] = m.summary_md;
    // Writes 0.0 for a NaN or infinite figure. signable_payload applies the same finite_or_zero,
    // so a sender that signed with NaN in memory and a receiver that read 0.0 hash the same value.
    o["peak_cpu_percent"] = f32_json(m.peak_cpu_percent);
    o["peak_ram_mb"] = m.peak_ram_mb;
    o["disk_used_mb"] = m.disk_used_mb;
    o["result_signature"] = sig_json(m.result_signature);
    o["signature"] = sig_json(m.signature);
    return o;
}

// ---- JobCancelMessage ----

std::expected<JobCancelMessage, JsonError> read_cancel(const Json& v) {
    // All four fields are required, the reason too; a cancel without an explanation still has to
    // carry the key with a string.
    MW_TRY(r, RecordReader::of(v, "JobCancelMessage", 4));
    MW_TRY(job_id, r.req<std::string>("job_id"));
    MW_TRY(submitter, r.req<PeerId>("submitter"));
    MW_TRY(reason, r.req<std::string>("reason"));
    MW_TRY(signature, r.req<ByteArray>("signature"));
    return JobCancelMessage{std::move(job_id), submitter, std::move(reason), std::move(signature.bytes)};
}

Json write_cancel(const JobCancelMessage& m) {
    Json o = Json::object();
    o["job_id"] = m.job_id;
    o["submitter"] = json::write(m.submitter);
    o["reason"] = m.reason;
    o["signature"] = sig_json(m.signature);
    return o;
}

}  // namespace

// These lines must stay in this file and below the functions they name: the readers and writers
// sit in an unnamed namespace and cannot be seen from elsewhere. A new message type needs its own
// line with its own pair.
MW_CORE_DEFINE_JSON_RECORD(RepoAnnouncement, read_repo, write_repo)
MW_CORE_DEFINE_JSON_RECORD(BlobAnnouncement, read_blob, write_blob)
MW_CORE_DEFINE_JSON_RECORD(CollectionAnnouncement, read_collection, write_collection)
MW_CORE_DEFINE_JSON_RECORD(ModelAnnouncement, read_model, write_model)
MW_CORE_DEFINE_JSON_RECORD(CacheAnnouncement, read_cache, write_cache)
MW_CORE_DEFINE_JSON_RECORD(ComputeOfferMessage, read_offer, write_offer)
MW_CORE_DEFINE_JSON_RECORD(JobSubmissionMessage, read_submission, write_submission)
MW_CORE_DEFINE_JSON_RECORD(JobResultMessage, read_result, write_result)
MW_CORE_DEFINE_JSON_RECORD(JobCancelMessage, read_cancel, write_cancel)

// ---- Signed bytes ----

std::vector<uint8_t> RepoAnnouncement::signed_bytes() const {
    // The owner's raw bytes, then the four strings in exactly this order. Signer and checker must
    // produce identical bytes, so a changed order or an added field makes existing signatures
    // fail. display_name is not part of them and can be set after signing.
    std::vector<uint8_t> out(owner.bytes().begin(), owner.bytes().end());
    for (const std::string* s : {&name, &description, &default_branch, &head}) out.insert(out.end(), s->begin(), s->end());
    return out;
}
void RepoAnnouncement::sign(const Identity& id) {
    // Signs the bytes themselves and not a Digest, so verify() below has to go through
    // identity::verify_signature in place of the signed_by helper that the other messages use.
    auto sig = id.sign(signed_bytes());
    signature.assign(sig.begin(), sig.end());
}
bool RepoAnnouncement::verify() const {
    // Only success or failure is passed on; the reason inside the error is dropped.
    return identity::verify_signature(owner, signed_bytes(), signature).has_value();
}

Digest BlobAnnouncement::signable_payload() const {
    // have_pieces is not hashed, so it can change as pieces arrive without signing again. The tag
    // at the front differs for each message type, which keeps the digest of one type from standing
    // for another with the same fields.
    return Payload("marrowfen:blob-announce:").key(peer_id).id(blob_id).le(size).le(piece_count).finish();
}
void BlobAnnouncement::sign(const Identity& id) { signature = signing::sign_digest(id, signable_payload()); }
// The key comes from the record's own peer_id, so sign() has to be called with the identity of
// that peer, or this check fails. sign() does not compare the two.
bool BlobAnnouncement::verify() const { return signing::signed_by(peer_id, signable_payload(), signature); }

Digest CollectionAnnouncement::signable_payload() const {
    // Every field except the signature goes in. The order of the calls is part of the signed form,
    // as is the choice between text0 and text, so neither may change without invalidating
    // signatures already made.
    return Payload("marrowfen:collection-announce:").key(owner).text0(manifest_id).text0(name).le(file_count).le(total_size).finish();
}
void CollectionAnnouncement::sign(const Identity& id) { signature = signing::sign_digest(id, signable_payload()); }
bool CollectionAnnouncement::verify() const { return signing::signed_by(owner, signable_payload(), signature); }

Digest ModelAnnouncement::signable_payload() const {
    return Payload("marrowfen:model-announce:")
        .key(owner)
        .text0(manifest_id)
        .text0(name)
        .text0(architecture)
        .le(parameter_count)
        .text0(quantization.value_or(""))
        .text(format)
        .finish();
}
void ModelAnnouncement::sign(const Identity& id) { signature = signing::sign_digest(id, signable_payload()); }
// The expected signer is the seeder when one is set and the owner otherwise. The identity given to
// sign() has to match that choice: with a seeder set, a signature by the owner does not pass.
bool ModelAnnouncement::verify() const { return signing::signed_by(seeder.value_or(owner), signable_payload(), signature); }

Digest CacheAnnouncement::signable_payload() const {
    // updated_at is hashed along with the blob, so giving an entry a new time means signing it
    // again, even when key and content stay the same.
    return Payload("marrowfen:cache-announce:").key(owner).text0(key).id(blob_id).le(size).le(updated_at).finish();
}
void CacheAnnouncement::sign(const Identity& id) { signature = signing::sign_digest(id, signable_payload()); }
bool CacheAnnouncement::verify() const { return signing::signed_by(owner, signable_payload(), signature); }

Digest ComputeOfferMessage::signable_payload() const {
    Payload p("marrowfen:compute-offer:");
    p.key(worker_id).le(cpu_cores).le(ram_mb).le(disk_mb).flag(has_gpu).le(hourly_rate_sats);
    // The chains are hashed in list order and are not sorted first, so ["a", "b"] and ["b", "a"]
    // give different digests. A list reordered after signing no longer verifies.
    for (const auto& c : accepted_chains) p.text0(c);
    // The nonce is part of the signed bytes, so it must be mined and stored in pow_nonce before
    // sign() is called; filling it in afterwards breaks the signature.
    return p.le(max_concurrent_jobs).le(pow_nonce).finish();
}
void ComputeOfferMessage::sign(const Identity& id) { signature = signing::sign_digest(id, signable_payload()); }
bool ComputeOfferMessage::verify_with_bits(uint8_t bits) const {
    // The caller can raise the demand but not lower it: bits of 0 still requires kMinPowBits.
    // offer_pow_nonce_with_target applies the same floor when mining. The wider type lets the
    // value be compared with a count that can reach 256.
    uint32_t required = std::max<uint32_t>(bits, identity::kMinPowBits);
    // The proof of work is tested first because it costs a single hash, much less than a signature
    // check. It is bound to worker_id, so a nonce mined for another peer gives an unrelated digest
    // here.
    if (identity::pow_bits(worker_id, pow_nonce) < required) return false;
    return signing::signed_by(worker_id, signable_payload(), signature);
}

Digest JobSubmissionMessage::signable_payload() const {
    // Covers every field but the signature, including the resource minimums and the payment limit,
    // so none of these can be adjusted after signing. The order is fixed, and a new field in the
    // struct is not covered until it is added here.
    return Payload("marrowfen:job-submission:")
        .text(job_id)
        .key(submitter)
        .key(repo_owner)
        .text(repo_name)
        .text(commit_sha)
        .text(job_config_json)
        .le(min_cpu_cores)
        .le(min_ram_mb)
        .le(min_disk_mb)
        .flag(gpu_required)
        .flag(network_access)
        .le(max_payment_sats)
        .text(preferred_chain)
        .finish();
}
void JobSubmissionMessage::sign(const Identity& id) { signature = signing::sign_digest(id, signable_payload()); }
// Checked against submitter; repo_owner is hashed as data but does not have to sign.
bool JobSubmissionMessage::verify() const { return signing::signed_by(submitter, signable_payload(), signature); }

Digest JobResultMessage::signable_payload() const {
    Payload p("marrowfen:job-result-msg:");
    // The calls extend p in place, which is why the digest can be built over several statements
    // and loops. Their sequence is the signed layout and differs from the JSON order:
    // execution_time_ms, for instance, follows the outputs here.
    p.text(job_id).key(worker_id).text(result_id).le(exit_code);
    p.text(stdout_hash).text(stderr_hash).text(stdout_tail).text(stderr_tail);
    // Unlike the blobs below, these pairs are hashed in the order the list holds them, so whoever
    // passes the message on must keep that order.
    for (const auto& [a, b] : artifact_hashes) p.text(a).text(b);
    // Hashed in name order (unsigned bytes, stable for equal names); the list keeps its own order.
    std::vector<const ArtifactBlob*> blobs;
    // Pointers are sorted so that neither this const message nor the blobs are copied or changed.
    // They stay valid because artifact_blobs is not touched before the digest is finished.
    blobs.reserve(artifact_blobs.size());
    for (const auto& b : artifact_blobs) blobs.push_back(&b);
    // Blobs named "b", "a" are hashed as "a", "b", so two messages that list distinct names in
    // different orders give the same digest. Equal names keep their list order, and there the
    // order still matters.
    std::stable_sort(blobs.begin(), blobs.end(), [](const ArtifactBlob* x, const ArtifactBlob* y) { return x->name < y->name; });
    for (const auto* b : blobs) p.text(b->name).id(b->blob_id).le(b->size);
    // std::map already iterates in unsigned byte order of the names.
    for (const auto& [k, v] : outputs) p.text0(k).text0(v);
    // Hashing the raw float would let a NaN in memory give a digest that no reader could
    // reproduce, since the JSON carries 0.0 in its place.
    p.le(execution_time_ms).f32(finite_or_zero(peak_cpu_percent)).le(peak_ram_mb).le(disk_used_mb);
    // The inner signature is hashed as data, so result_signature must be in place before sign()
    // runs. It is not checked by verify(), which tests only the outer signature.
    return p.bytes(result_signature).finish();
}
void JobResultMessage::sign(const Identity& id) { signature = signing::sign_digest(id, signable_payload()); }
bool JobResultMessage::verify() const { return signing::signed_by(worker_id, signable_payload(), signature); }

Digest JobCancelMessage::signable_payload() const {
    // The reason is signed together with the job id and the submitter, so rewording it calls for a
    // new signature.
    return Payload("marrowfen:job-cancel:").text(job_id).key(submitter).text(reason).finish();
}
void JobCancelMessage::sign(const Identity& id) { signature = signing::sign_digest(id, signable_payload()); }
// Confirms that the submitter named in the message signed it. Whether that peer also submitted the
// job with this job_id has to be compared by the caller, since no job is looked up here.
bool JobCancelMessage::verify() const { return signing::signed_by(submitter, signable_payload(), signature); }

}  // namespace mw_core::protocol
