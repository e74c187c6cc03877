// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "mw_core/protocol.hpp"

#include <gtest/gtest.h>

#include "mw_core/crypto.hpp"
#include "mw_core/pow.hpp"
#include "record_test_util.hpp"

using namespace mw_core;
using namespace mw_core::protocol;
using namespace mw_test;

namespace {
// From tests/vectors/record_vectors.js (Node's own SHA-256 and Ed25519).
constexpr const char* kBlobDigest = "d105c1790b5c5cce8299728dd80fe864951d30bbb023861df1f0cdbe0a1ce680";
// Signatures are kept as hex and decoded by the fixtures below. Each one fits only the exact field
// values of its fixture, so the two must be changed together.
constexpr const char* kBlobSig =
    "52fe691ec921b6a99aa003939a94fa8c5519908fa5f519b09d11de017f124af4e95f62ec30b7e167f4f4edd35929bee36def6f7eecfdac27ce"
    "91aaa29acb3406";
constexpr const char* kCollectionDigest = "97beb99617fe6b0a6ae21a8a4bf61f2ff07aa921da7ee253dfe4cf27afc86f0d";
// The digest of the same collection with one letter moved from the name's side of the boundary:
// "a" and "bc" in place of "ab" and "c".
constexpr const char* kCollectionSplitDigest = "9ac70d6e172c6e9afcb6e3c21c55e1c6661730a1bc7d16b54c79460fbe05e127";
constexpr const char* kCollectionSig =
    "428b887ff3035e4985a1b1413d926fd8bbbe46a02e48997be82971b1756d00c4c8d02f4f0ebfc9ad8ebd6cbdd78b5052de68cdb6c2fd1078cc"
    "2d3e980fbe2b0c";
constexpr const char* kModelDigest = "56a4208c053d0b719aa43f63ce188aeb4de4dbb08bbe9f1a7c142002f3c8fb61";
constexpr const char* kModelSig =
    "98d97596ab5fd35cbd44d4d82b272d6f60359dd0970a53f14ed372b649fb30fe374123732c3bc7a3ebe8f48ba7a983c69c799f750aabe284f7"
    "2c0c3fa490670d";
// This vector differs from the plain model in two ways: it has no quantization, and it names a
// seeder, whose key made the signature.
constexpr const char* kModelSeededDigest = "669588a44d1e93fa6ad38da4888309665c0e1735676447362ca9b3e2b7b477d8";
constexpr const char* kModelSeededSig =
    "860364605d82ac2ea4ed1e1352aa33e0117d2f8faf2b7ec343aca7771106819ea59eb92a898537f0c2611bff2c87e09662aec8f8df53229b14"
    "049775fb2aee06";
constexpr const char* kCacheDigest = "24c2f758a714a4f6e50964a43fdb4392d7f23f9bda21135629d57ad9d676816a";
constexpr const char* kCacheSig =
    "ca38d3d9e2ad1d7a08c31ee187fa48bc882225a7e572f52f30dae4aeb1917a154921f487c27a2d32ab99d10e86640725fbf7d746fdd8b15bca"
    "2bc7817c6e9909";
// A repository announcement is checked by its plain signed bytes, not by a digest as with the
// other records.
constexpr const char* kRepoBytes =
    "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b870726f6a6d61696e303132333435363738396162636465663031"
    "32333435363738396162636465663031323334353637";
constexpr const char* kRepoSig =
    "f3aa313a7d941ca95f3ca6ff86eaa6feb3ad8608b0a8a074393e9a4065842aaba85924d9b93cac319a7b550bf32e1a2edcc300d4416da39c76"
    "96a1c92a43e80d";
constexpr const char* kOfferDigest = "84b5e991145444b6f5a01b3844fece660cad7d0b43729c0ae6f6347dc794fe48";
constexpr const char* kOfferSig =
    "5a2e8c9000c525aa5e62213ed16c404bc05d8702c7f192390daef8aa1c3486b333d6c5b5d087f83398a2e79a391a489598f3db550ae783dbda"
    "bed8b33539e70f";
constexpr const char* kOfferNoChainsDigest = "db09354c5c13b0a978fcbc71497ef945e298a6b154d8e897deaacb4f74cbc0ff";
// Both nonces belong to the first key: 25628 reaches exactly 16 zero bits and 68658 exactly 15,
// one on each side of the lowest accepted work.
constexpr uint64_t kNonce16 = 25628, kNonce15 = 68658;
// Signs the offer with the 15-bit nonce in place of the usual one, so that a refusal can be traced
// to the work and not to the signature.
constexpr const char* kOffer15Sig =
    "da9a26d60919a43bf98d440ea9a0591e979662fd1259bd7298cf215236c4be5621f49d604aa1f38e2a78e8dad32f1407c91376ec17560c38cf"
    "249006f917710f";
constexpr const char* kHead = "0123456789abcdef0123456789abcdef01234567";

BlobId blob_id() { return *BlobId::from_str(kBlobId); }

// The fixtures fill their records by position, so reordering a record's fields would move these
// values into the wrong places. The optional have_pieces is left absent here.
BlobAnnouncement blob() { return {key_a().peer_id(), blob_id(), 123456789, 7, std::nullopt, unhex(kBlobSig)}; }
// The total size is 2 to the power of 40, which would be lost if a step on the way to the digest
// or the JSON cut it to 32 bits.
CollectionAnnouncement collection() {
    return {key_a().peer_id(), "ab", "c", 3, uint64_t(1) << 40, unhex(kCollectionSig)};
}
// Has a quantization and no seeder, so the owner signs it. The parameter count of 7000000000 also
// lies above the 32-bit maximum of 4294967295.
ModelAnnouncement model() {
    return {key_a().peer_id(), "m-1", "llama-7b", "llama", 7000000000, "Q4_K_M", "gguf", std::nullopt, unhex(kModelSig)};
}
// The owner stays the first key while the second one is the seeder and signer, so the tests can
// tell which of the two verification uses.
ModelAnnouncement seeded_model() {
    return {key_a().peer_id(), "m-1", "llama-7b", "llama", 7000000000, std::nullopt, "gguf", key_b().peer_id(),
            unhex(kModelSeededSig)};
}
// The negative update time checks that the sign survives both hashing and JSON.
CacheAnnouncement cache() { return {key_a().peer_id(), "cargo-linux-abc", blob_id(), 4096, -5, unhex(kCacheSig)}; }
// The empty description and absent display_name cover the two ways in which a text can be missing.
RepoAnnouncement repo() { return {key_a().peer_id(), "proj", "", "main", kHead, unhex(kRepoSig), std::nullopt}; }
ComputeOfferMessage offer() {
    return {key_a().peer_id(), 8, 16384, 100000, true, 1000, {"lightning", "evm"}, 2, kNonce16, unhex(kOfferSig)};
}

}  // namespace

TEST(BlobAnnouncement, IndependentVector) {
    auto b = blob();
    EXPECT_EQ(hexed(b.signable_payload()), kBlobDigest);
    // Each function changes one thing in a valid record, and the record must then no longer
    // verify. Removing the last signature byte leaves 63 of 64, which has to fail as a plain
    // mismatch. A field added to the signed part needs an entry in such a list.
    expect_each_change_breaks<BlobAnnouncement>(
        b,
        {[](auto& r) { r.size += 1; }, [](auto& r) { r.piece_count = 8; }, [](auto& r) { r.blob_id = BlobId(); },
         [](auto& r) { r.peer_id = key_b().peer_id(); }, [](auto& r) { r.signature.pop_back(); }});
    // have_pieces lies outside the signature.
    for (std::optional<uint32_t> have : {std::optional<uint32_t>(0), std::optional<uint32_t>(5)}) {
        auto r = b;
        r.have_pieces = have;
        EXPECT_EQ(hexed(r.signable_payload()), kBlobDigest);
        EXPECT_TRUE(r.verify());
    }
    // Our own signing gives the same bytes (Ed25519 is deterministic).
    auto mine = b;
    mine.sign(key_a());
    EXPECT_EQ(mine.signature, b.signature);
}

TEST(BlobAnnouncement, Json) {
    auto b = blob();
    // Pins the exact text: compact, in field order, with an absent have_pieces written as null and
    // the signature as an array of byte values, not as hex.
    EXPECT_EQ(b.to_json(), std::string("{\"peer_id\":\"") + key_a().peer_id().to_string() + "\",\"blob_id\":\"" + kBlobId +
                               "\",\"size\":123456789,\"piece_count\":7,\"have_pieces\":null,\"signature\":" +
                               json::dump(json::write(json::ByteArray{b.signature})) + "}");
    mw_test::expect_round_trip(b);
    b.have_pieces = 3;
    mw_test::expect_round_trip(b);
    // The named fields are the required ones; have_pieces is not among them because a record
    // without it still reads.
    mw_test::expect_strict_reading(b, "BlobAnnouncement", {"peer_id", "blob_id", "size", "piece_count", "signature"});
    // A missing have_pieces reads as absent, like null.
    auto doc = json::Json::parse(blob().to_json());
    doc.erase("have_pieces");
    EXPECT_EQ(*BlobAnnouncement::from_json(doc.dump()), blob());
    // Ids must be 32 bytes; upper case reads.
    doc["blob_id"] = std::string(kBlobId).substr(0, 62);
    // Cutting the id to 62 hex digits leaves 31 bytes, and the error names the field that was at
    // fault.
    EXPECT_EQ(mw_test::read_error<BlobAnnouncement>(doc.dump()), "blob_id: expected 32 bytes");
    std::string upper = kBlobId;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    doc["blob_id"] = upper;
    EXPECT_EQ(BlobAnnouncement::from_json(doc.dump())->blob_id, blob_id());
    // Integers must fit their width.
    doc = json::Json::parse(blob().to_json());
    // 2 to the power of 32 is the first value that no longer fits an unsigned 32-bit count;
    // cutting it down would silently give 0, so reading must fail.
    doc["piece_count"] = uint64_t(1) << 32;
    EXPECT_FALSE(BlobAnnouncement::from_json(doc.dump()));
    // Signatures of the wrong length read, and fail only at verify.
    for (size_t n : {63u, 65u}) {
        auto d = json::Json::parse(blob().to_json());
        // The values are valid bytes, so only the length is wrong: 63 and 65 lie on either side of
        // the 64 that Ed25519 uses.
        d["signature"] = std::vector<int>(n, 1);
        auto r = BlobAnnouncement::from_json(d.dump());
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->verify());
    }
}

TEST(CollectionAnnouncement, IndependentVectorAndJson) {
    auto c = collection();
    EXPECT_EQ(hexed(c.signable_payload()), kCollectionDigest);
    // Both versions join to the same letters, "abc", so their digests can differ only if the
    // boundary between the two texts is hashed as well.
    auto split = c;
    split.manifest_id = "a";
    split.name = "bc";
    EXPECT_EQ(hexed(split.signable_payload()), kCollectionSplitDigest);  // zero bytes keep the fields apart
    expect_each_change_breaks<CollectionAnnouncement>(
        c,
        {[](auto& r) { r.manifest_id += "x"; }, [](auto& r) { r.name = "d"; }, [](auto& r) { r.file_count = 4; },
         [](auto& r) { r.total_size -= 1; }, [](auto& r) { r.owner = key_b().peer_id(); }});
    mw_test::expect_round_trip(c);
    mw_test::expect_strict_reading(c, "CollectionAnnouncement",
                                   {"owner", "manifest_id", "name", "file_count", "total_size", "signature"});
    // A model announcement is no collection announcement.
    EXPECT_EQ(mw_test::read_error<CollectionAnnouncement>(model().to_json()), "missing field `file_count`");
    EXPECT_EQ(mw_test::read_error<CollectionAnnouncement>(cache().to_json()), "missing field `manifest_id`");
}

TEST(ModelAnnouncement, IndependentVectorsOwnerAndSeeder) {
    auto m = model();
    EXPECT_EQ(hexed(m.signable_payload()), kModelDigest);
    // Setting a seeder breaks the record even though the owner's signature is genuine, because
    // verification then uses the seeder's key. Removing the quantization breaks it too, since its
    // text is part of the digest.
    expect_each_change_breaks<ModelAnnouncement>(
        m,
        {[](auto& r) { r.manifest_id = "m-2"; }, [](auto& r) { r.name = "llama-8b"; },
         [](auto& r) { r.architecture = "mistral"; }, [](auto& r) { r.parameter_count += 1; },
         [](auto& r) { r.quantization = std::nullopt; }, [](auto& r) { r.format = "ggml"; },
         [](auto& r) { r.seeder = key_b().peer_id(); }});

    auto s = seeded_model();
    EXPECT_EQ(hexed(s.signable_payload()), kModelSeededDigest);
    EXPECT_TRUE(s.verify());  // under the seeder's key
    auto unseeded = s;
    unseeded.seeder.reset();
    EXPECT_FALSE(unseeded.verify());  // the owner did not sign it
    // Naming the owner as seeder also fails: the signature was made by the second key, and the
    // named seeder's key is the one that counts.
    auto other = s;
    other.seeder = key_a().peer_id();
    EXPECT_FALSE(other.verify());
    // An absent quantization hashes like an empty one.
    auto empty_q = s;
    empty_q.quantization = "";
    EXPECT_EQ(hexed(empty_q.signable_payload()), kModelSeededDigest);

    mw_test::expect_round_trip(m);
    mw_test::expect_round_trip(s);
    EXPECT_NE(s.to_json().find("\"quantization\":null,\"format\":\"gguf\",\"seeder\":\""), std::string::npos);
    // Quantization and seeder are missing from the required fields since both are optional.
    mw_test::expect_strict_reading(m, "ModelAnnouncement",
                                   {"owner", "manifest_id", "name", "architecture", "parameter_count", "format", "signature"});
    // A collection has owner, manifest_id and name in common with a model, so architecture is the
    // first field it lacks.
    EXPECT_EQ(mw_test::read_error<ModelAnnouncement>(collection().to_json()), "missing field `architecture`");
}

TEST(CacheAnnouncement, IndependentVectorAndJson) {
    auto c = cache();
    EXPECT_EQ(hexed(c.signable_payload()), kCacheDigest);
    // Changing the time from -5 to 5 alters only the sign, so this fails only if the digest covers
    // the signed value and not just its magnitude.
    expect_each_change_breaks<CacheAnnouncement>(
        c,
        {[](auto& r) { r.key = "cargo-linux-abd"; }, [](auto& r) { r.blob_id = BlobId(); }, [](auto& r) { r.size = 4095; },
         [](auto& r) { r.updated_at = 5; }, [](auto& r) { r.owner = key_b().peer_id(); }});
    mw_test::expect_round_trip(c);
    EXPECT_NE(c.to_json().find("\"updated_at\":-5,"), std::string::npos);
    mw_test::expect_strict_reading(c, "CacheAnnouncement", {"owner", "key", "blob_id", "size", "updated_at", "signature"});
    // The owner is common to both records, which makes key the first field a collection cannot
    // supply.
    EXPECT_EQ(mw_test::read_error<CacheAnnouncement>(collection().to_json()), "missing field `key`");
}

TEST(RepoAnnouncement, IndependentVectorAndJson) {
    auto r = repo();
    EXPECT_EQ(hexed(r.signed_bytes()), kRepoBytes);
    // The 80 bytes are 32 for the owner, 4 for "proj", none for the empty description, 4 for
    // "main" and 40 for the head; nothing is left over for lengths or separators.
    EXPECT_EQ(r.signed_bytes().size(), 32u + 4 + 0 + 4 + 40);
    expect_each_change_breaks<RepoAnnouncement>(
        r,
        {[](auto& x) { x.name = "proj2"; }, [](auto& x) { x.description = "d"; },
         [](auto& x) { x.default_branch = "master"; }, [](auto& x) { x.head[0] = '1'; },
         [](auto& x) { x.owner = key_b().peer_id(); }});
    // Bytes moved between neighbouring texts keep the signature; display_name never counts.
    auto moved = r;
    moved.name = "pro";
    moved.description = "j";
    EXPECT_TRUE(moved.verify());
    moved.display_name = "alice";
    EXPECT_TRUE(moved.verify());

    mw_test::expect_round_trip(r);
    EXPECT_EQ(r.to_json().find("display_name"), std::string::npos);  // left out when absent
    r.display_name = "alice";
    mw_test::expect_round_trip(r);
    mw_test::expect_strict_reading(r, "RepoAnnouncement",
                                   {"owner", "name", "description", "default_branch", "head", "signature"}, {"signature"},
                                   6);
    // The array form may leave off display_name.
    auto doc = json::Json::parse(repo().to_json());
    json::Json arr = json::Json::array();
    // The array form carries no names, so the values must be appended in the record's field order.
    // The fixture has no display_name, which leaves six values.
    for (auto& v : doc) arr.push_back(v);
    EXPECT_EQ(*RepoAnnouncement::from_json(arr.dump()), repo());
}

TEST(ComputeOffer, IndependentVectorsAndProofOfWork) {
    auto o = offer();
    EXPECT_EQ(hexed(o.signable_payload()), kOfferDigest);
    auto no_chains = o;
    // An offer without chains is valid to hash and has a digest of its own, checked against a
    // separate vector.
    no_chains.accepted_chains.clear();
    EXPECT_EQ(hexed(no_chains.signable_payload()), kOfferNoChainsDigest);
    // The argument can raise the required work but not lower it below 16 bits: asking for 0 or 8
    // is met here because the nonce reaches 16. The cast to int makes a failure print a number
    // rather than a character.
    for (uint8_t bits : {0, 8, 16}) EXPECT_TRUE(o.verify_with_bits(bits)) << int(bits);
    EXPECT_FALSE(o.verify_with_bits(17));  // this nonce reaches exactly 16
    ASSERT_EQ(identity::pow_bits(o.worker_id, kNonce16), 16u);

    // 15 bits never pass, even with a valid signature.
    auto weak = o;
    weak.pow_nonce = kNonce15;
    weak.signature = unhex(kOffer15Sig);
    // Confirms the premise of the case before using it: if the nonce reached 16 bits, the refusal
    // below would test nothing.
    ASSERT_EQ(identity::pow_bits(weak.worker_id, kNonce15), 15u);
    EXPECT_FALSE(weak.verify_with_bits(0));

    // Checking an offer needs a number of bits, unlike the other records, so the shared helper is
    // handed this function to call instead.
    auto verify16 = [](const ComputeOfferMessage& m) { return m.verify_with_bits(16); };
    expect_each_change_breaks<ComputeOfferMessage>(
        o,
        {[](auto& m) { m.cpu_cores = 9; }, [](auto& m) { m.ram_mb += 1; }, [](auto& m) { m.disk_mb += 1; },
         [](auto& m) { m.has_gpu = false; }, [](auto& m) { m.hourly_rate_sats = 1; },
         [](auto& m) { std::swap(m.accepted_chains[0], m.accepted_chains[1]); },
         [](auto& m) { m.max_concurrent_jobs = 3; }, [](auto& m) { m.pow_nonce = 0; },
         [](auto& m) { m.signature = unhex(kOffer15Sig); }},
        verify16);
    // ab is not a, b.
    auto joined = o, split = o;
    // Both lists hold the same letters, so the boundaries between the entries have to be part of
    // the signed payload.
    joined.accepted_chains = {"ab"};
    split.accepted_chains = {"a", "b"};
    EXPECT_NE(joined.signable_payload(), split.signable_payload());
    // Signed by another key: refused although the proof of work holds.
    auto foreign = o;
    // Replaces only the signature. The worker id and nonce, which determine the proof of work,
    // stay as they were.
    foreign.sign(key_b());
    EXPECT_FALSE(foreign.verify_with_bits(16));
}

TEST(ComputeOffer, Json) {
    auto o = offer();
    mw_test::expect_round_trip(o);
    EXPECT_TRUE(o.to_json().starts_with("{\"worker_id\":\"" + key_a().peer_id().to_string() +
                                        "\",\"cpu_cores\":8,\"ram_mb\":16384,\"disk_mb\":100000,\"has_gpu\":true,"
                                        "\"hourly_rate_sats\":1000,\"accepted_chains\":[\"lightning\",\"evm\"],"
                                        "\"max_concurrent_jobs\":2,\"pow_nonce\":25628,\"signature\":["));
    // pow_nonce is not among the required fields, as the steps below show by leaving it out.
    mw_test::expect_strict_reading(o, "ComputeOfferMessage",
                                   {"worker_id", "cpu_cores", "ram_mb", "disk_mb", "has_gpu", "hourly_rate_sats",
                                    "accepted_chains", "max_concurrent_jobs", "signature"});
    auto doc = json::Json::parse(o.to_json());
    doc.erase("pow_nonce");
    auto r = ComputeOfferMessage::from_json(doc.dump());
    ASSERT_TRUE(r);
    // A missing nonce reads as 0 and is left to verification, which refuses it for lack of work,
    // while an explicit null is already refused on reading.
    EXPECT_EQ(r->pow_nonce, 0u);
    EXPECT_FALSE(r->verify_with_bits(16));
    doc["pow_nonce"] = nullptr;
    EXPECT_FALSE(ComputeOfferMessage::from_json(doc.dump()));
    // Restores a valid nonce, so that the remaining results depend on the chain list alone: an
    // empty list reads, a number among the names does not.
    doc["pow_nonce"] = 1;
    doc["accepted_chains"] = json::Json::array();
    EXPECT_TRUE(ComputeOfferMessage::from_json(doc.dump()));
    doc["accepted_chains"] = json::Json::array({1});
    EXPECT_FALSE(ComputeOfferMessage::from_json(doc.dump()));
}

TEST(Records, RecordsNestInOtherJson) {
    // The peer-exchange answer carries cache announcements as a list.
    std::vector<CacheAnnouncement> caches{cache(), cache()};
    // The second entry gets another key without being signed again. Reading does not check
    // signatures, so it still comes back equal to what was written.
    caches[1].key = "other";
    auto text = json::dump(json::write(caches));
    auto back = json::read<std::vector<CacheAnnouncement>>(*json::parse_strict(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, caches);
    auto bad = json::Json::parse(text);
    // Only the second entry is damaged, and the error gives its zero-based position, so a fault in
    // a long list can be found.
    bad[1].erase("owner");
    EXPECT_EQ(json::read<std::vector<CacheAnnouncement>>(bad).error().with_path(), "[1]: missing field `owner`");
}
#pragma GCC diagnostic pop
