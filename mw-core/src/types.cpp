/*
 * Turns blob ids, collection files, manifests and artifacts into text or JSON and back, and signs
 * and checks manifests. Each record has a reader and a writer that must agree on the key names,
 * and the macro lines hand each pair to its type. A new manifest is filled in first and then
 * signed over the digest of its own fields; verification computes that digest again, so a change
 * to a signed field makes the stored signature stop matching.
 */
#include "mw_core/types.hpp"

#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/json.hpp"
#include "mw_core/record_json.hpp"
#include "mw_core/signing.hpp"

namespace mw_core::types {

using json::Json;
using json::JsonError;
using json::RecordReader;

std::expected<BlobId, std::string> BlobId::from_str(std::string_view text) {
    auto bytes = hex::decode(text);
    if (!bytes) return std::unexpected("invalid hex: " + bytes.error());
    // The copy below checks no bounds of its own, so the length must be settled first: 64 hex
    // digits give 32 bytes and pass, 62 give 31 and are refused.
    if (bytes->size() != 32) return std::unexpected(std::string("expected 32 bytes"));
    Bytes b;
    std::copy(bytes->begin(), bytes->end(), b.begin());
    return BlobId(b);
}

std::string BlobId::to_string() const { return hex::encode(bytes_); }

namespace hex_bytes {
std::string serialize(const std::array<uint8_t, 32>& bytes) { return hex::encode(bytes); }
std::expected<std::array<uint8_t, 32>, std::string> deserialize(std::string_view text) { return hex::decode32(text); }
}  // namespace hex_bytes

namespace {

std::expected<CollectionFile, JsonError> read_file(const Json& v) {
    // The count passed here equals the number of fields read below, as do the 8 and the 3 in the
    // other two readers. Keep it in step when a field is added.
    MW_TRY(r, RecordReader::of(v, "CollectionFile", 4));
    MW_TRY(blob_id, r.req<BlobId>("blob_id"));
    MW_TRY(path, r.req<std::string>("path"));
    MW_TRY(size, r.req<uint64_t>("size"));
    // The one field read with opt, so a file entry without a media type is still accepted.
    MW_TRY(media_type, r.opt<std::string>("media_type"));
    return CollectionFile{blob_id, std::move(path), size, std::move(media_type)};
}

Json write_file(const CollectionFile& f) {
    Json o = Json::object();
    o["blob_id"] = json::write(f.blob_id);
    o["path"] = f.path;
    o["size"] = f.size;
    o["media_type"] = json::write(f.media_type);
    return o;
}

std::expected<CollectionManifest, JsonError> read_manifest(const Json& v) {
    MW_TRY(r, RecordReader::of(v, "CollectionManifest", 8));
    CollectionManifest m;
    MW_TRY(id, r.req<std::string>("id"));
    MW_TRY(name, r.req<std::string>("name"));
    MW_TRY(description, r.req<std::string>("description"));
    MW_TRY(owner, r.req<PeerId>("owner"));
    MW_TRY(files, r.req<std::vector<CollectionFile>>("files"));
    MW_TRY(metadata, (r.req<std::map<std::string, std::string>>("metadata")));
    MW_TRY(created_at, r.req<time::UtcTime>("created_at"));
    MW_TRY(signature, r.req<json::ByteArray>("signature"));
    return CollectionManifest{std::move(id),    std::move(name),     std::move(description), owner,
                              std::move(files), std::move(metadata), created_at,            std::move(signature.bytes)};
}

Json write_manifest(const CollectionManifest& m) {
    Json o = Json::object();
    o["id"] = m.id;
    o["name"] = m.name;
    o["description"] = m.description;
    o["owner"] = json::write(m.owner);
    o["files"] = json::write(m.files);
    o["metadata"] = json::write(m.metadata);
    o["created_at"] = json::write(m.created_at);
    // Wrapped in ByteArray here because the reader asks for a ByteArray too; the signature must
    // take the same JSON form in both directions.
    o["signature"] = json::write(json::ByteArray{m.signature});
    return o;
}

std::expected<ArtifactBlob, JsonError> read_artifact(const Json& v) {
    MW_TRY(r, RecordReader::of(v, "ArtifactBlob", 3));
    MW_TRY(name, r.req<std::string>("name"));
    MW_TRY(blob_id, r.req<BlobId>("blob_id"));
    MW_TRY(size, r.req<uint64_t>("size"));
    return ArtifactBlob{std::move(name), blob_id, size};
}

Json write_artifact(const ArtifactBlob& a) {
    Json o = Json::object();
    o["name"] = a.name;
    o["blob_id"] = json::write(a.blob_id);
    o["size"] = a.size;
    return o;
}

}  // namespace

MW_CORE_DEFINE_JSON_RECORD(CollectionFile, read_file, write_file)
MW_CORE_DEFINE_JSON_RECORD(CollectionManifest, read_manifest, write_manifest)
MW_CORE_DEFINE_JSON_RECORD(ArtifactBlob, read_artifact, write_artifact)

CollectionManifest CollectionManifest::create(const Identity& id, std::string name, std::string description,
                                              std::vector<CollectionFile> files,
                                              std::map<std::string, std::string> metadata) {
    // The signature starts out empty because signable_payload reads the members of m, so the id,
    // owner and time must be in place before there is anything to sign.
    CollectionManifest m{crypto::uuid_v4(),        std::move(name), std::move(description), id.peer_id(), std::move(files),
                         std::move(metadata), time::UtcTime::now(), {}};
    m.signature = signing::sign_digest(id, m.signable_payload());
    return m;
}

std::array<uint8_t, 32> CollectionManifest::signable_payload() const {
    // The prefix, the order of the fields and the order of the files all feed the digest. Changing
    // any of them makes signatures stored earlier fail in verify.
    signing::Payload p("marrowfen:collection:");
    p.text(id).text(name).text(description).key(owner);
    for (const auto& f : files) p.id(f.blob_id).text(f.path).le(f.size);
    return p.le(created_at.secs).finish();
}

bool CollectionManifest::verify() const { return signing::signed_by(owner, signable_payload(), signature); }

uint64_t CollectionManifest::total_size() const {
    // No files give 0. Sizes of UINT64_MAX - 1 and 5 overflow at the second addition, so the
    // result is UINT64_MAX and not 3.
    uint64_t n = 0;
    // Sizes come from peers: saturate rather than wrap to a small total.
    for (const auto& f : files)
        if (__builtin_add_overflow(n, f.size, &n)) return UINT64_MAX;
    return n;
}

}  // namespace mw_core::types
