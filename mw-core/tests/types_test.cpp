#include "mw_core/types.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "mw_core/crypto.hpp"
#include "mw_core/push_payload.hpp"
#include "record_test_util.hpp"

using namespace mw_core;
using namespace mw_core::types;
using namespace mw_test;

namespace {
// From tests/vectors/record_vectors.js (Node's own SHA-256 and Ed25519).
constexpr const char* kManifestDigest = "c29a4d56879596e241cd88b879258c6ccc8d4652c812d391fd9978c477e4eafc";
constexpr const char* kManifestSig =
    "c70d60374caf4ce0d36253eda636db3e70807a7d38dedc91698befc79798bcba6493fdcef4a7dcefc96c41909b65308b3bb66fc2be3204741227"
    "510180232b02";
constexpr const char* kManifestEmptyDigest = "083a8c10f85e856e6261276f64bf638fdb6559894b54e2aa7a17695947152cae";
constexpr const char* kManifestEmptySig =
    "9b17e4b0d6a249ec5f16a69aacdaf1e383aa451965faa3e0969fcfb22423c5123cbfa87cba300dabd3bac977a6ef4836413a75d5a487159abe"
    "55f91a72910008";
constexpr const char* kPushRefs = "W3sicmVmIjoicmVmcy9oZWFkcy9tYWluIn1d";
constexpr const char* kPushDigest = "38345f07c39ccfe902747facd57ec360c7781c119db38a6f5f383733bcfabc57";

CollectionManifest manifest() {
    CollectionManifest m;
    m.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    m.name = "weights";
    m.description = "model files";
    m.owner = key_a().peer_id();
    m.files = {{*BlobId::from_str(kBlobId), "model.gguf", 10, "application/octet-stream"},
               {*BlobId::from_str(kBlobId2), "README.md", 20, std::nullopt}};
    m.metadata = {{"license", "mit"}};
    m.created_at = {1700000000, 500000000};
    m.signature = unhex(kManifestSig);
    return m;
}
}  // namespace

TEST(BlobId, TextForms) {
    std::string upper = kBlobId;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    auto id = BlobId::from_str(upper);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), kBlobId);
    EXPECT_EQ(BlobId::from_str(std::string(kBlobId).substr(1)).error(), "invalid hex: Odd number of digits");
    EXPECT_EQ(BlobId::from_str(std::string(kBlobId) + "00").error(), "expected 32 bytes");
    EXPECT_EQ(BlobId::from_str("0x" + std::string(kBlobId).substr(2)).error(), "invalid hex: Invalid character 'x' at position 1");
    EXPECT_EQ(hex_bytes::serialize(id->bytes()), kBlobId);
    EXPECT_EQ(*hex_bytes::deserialize(upper), id->bytes());
    EXPECT_EQ(hex_bytes::deserialize("abc").error(), "Odd number of digits");
    // JSON: a string only.
    EXPECT_EQ(json::dump(json::write(*id)), std::string("\"") + kBlobId + "\"");
    EXPECT_FALSE(json::read<BlobId>(json::Json::object()));
    EXPECT_EQ(json::read<BlobId>(json::Json("00")).error().message, "expected 32 bytes");
}

TEST(CollectionManifest, IndependentVector) {
    auto m = manifest();
    EXPECT_EQ(hexed(m.signable_payload()), kManifestDigest);
    EXPECT_TRUE(m.verify());
    auto change = [&](auto f) {
        auto x = manifest();
        f(x);
        return x.verify();
    };
    EXPECT_FALSE(change([](auto& x) { x.name = "weight"; }));
    EXPECT_FALSE(change([](auto& x) { x.description = ""; }));
    EXPECT_FALSE(change([](auto& x) { std::swap(x.files[0], x.files[1]); }));
    EXPECT_FALSE(change([](auto& x) { x.files[0].path = "model.bin"; }));
    EXPECT_FALSE(change([](auto& x) { x.files[0].size = 11; }));
    EXPECT_FALSE(change([](auto& x) { x.files[1].blob_id = BlobId(); }));
    EXPECT_FALSE(change([](auto& x) { x.created_at.secs += 1; }));
    EXPECT_FALSE(change([](auto& x) { x.owner = key_b().peer_id(); }));
    EXPECT_FALSE(change([](auto& x) { x.signature.pop_back(); }));
    // Outside the signature: metadata, media types, the sub-second part.
    EXPECT_TRUE(change([](auto& x) { x.metadata["extra"] = "y"; }));
    EXPECT_TRUE(change([](auto& x) { x.files[0].media_type.reset(); }));
    EXPECT_TRUE(change([](auto& x) { x.created_at.nanos = 1; }));
    EXPECT_EQ(m.total_size(), 30u);

    CollectionManifest empty{"id", "n", "", key_a().peer_id(), {}, {}, {0, 0}, unhex(kManifestEmptySig)};
    EXPECT_EQ(hexed(empty.signable_payload()), kManifestEmptyDigest);
    EXPECT_TRUE(empty.verify());
    EXPECT_EQ(empty.total_size(), 0u);
}

TEST(CollectionManifest, CreateSignsWithAFreshUuid) {
    auto m = CollectionManifest::create(key_b(), "c", "d", manifest().files, {{"k", "v"}});
    EXPECT_TRUE(std::regex_match(m.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << m.id;
    EXPECT_EQ(m.owner, key_b().peer_id());
    EXPECT_EQ(m.signature.size(), 64u);
    EXPECT_TRUE(m.verify());
    EXPECT_NE(CollectionManifest::create(key_b(), "c", "d", {}, {}).id, m.id);
    auto now = time::UtcTime::now().secs;
    EXPECT_LE(std::abs(now - m.created_at.secs), 5);
}

TEST(CollectionManifest, Json) {
    auto m = manifest();
    mw_test::expect_round_trip(m);
    auto text = m.to_json();
    EXPECT_NE(text.find("\"created_at\":\"2023-11-14T22:13:20.500Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"media_type\":null"), std::string::npos);
    mw_test::expect_strict_reading(m, "CollectionManifest",
                                   {"id", "name", "description", "owner", "files", "metadata", "created_at", "signature"});

    // The serving route adds total_size and verified; the reader skips them and the manifest verifies.
    auto doc = json::Json::parse(text);
    doc["total_size"] = 30;
    doc["verified"] = true;
    auto served = CollectionManifest::from_json(doc.dump(2));
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->verify());

    doc = json::Json::parse(text);
    doc["metadata"] = json::Json::object();
    EXPECT_TRUE(CollectionManifest::from_json(doc.dump()));
    doc["metadata"] = json::Json::object({{"k", 1}});
    EXPECT_FALSE(CollectionManifest::from_json(doc.dump()));

    // Files: media_type missing or null reads as absent; the other keys are required; array form.
    doc = json::Json::parse(text);
    doc["files"][0].erase("media_type");
    EXPECT_FALSE(CollectionManifest::from_json(doc.dump())->files[0].media_type);
    doc["files"][0].erase("size");
    EXPECT_EQ(mw_test::read_error<CollectionManifest>(doc.dump()), "files[0]: missing field `size`");
    doc["files"][0] = json::Json::array({kBlobId, "p", 1, "text/plain"});
    auto arr = CollectionManifest::from_json(doc.dump());
    ASSERT_TRUE(arr) << arr.error().with_path();
    EXPECT_EQ(arr->files[0], (CollectionFile{*BlobId::from_str(kBlobId), "p", 1, "text/plain"}));
    doc["files"][0] = json::Json::array({kBlobId, "p", 1});
    EXPECT_FALSE(CollectionManifest::from_json(doc.dump()));
    doc["files"][0] = "x";
    EXPECT_FALSE(CollectionManifest::from_json(doc.dump()));

    // created_at: RFC 3339, other offsets converted to UTC.
    doc = json::Json::parse(text);
    doc["created_at"] = "2023-11-15T00:13:20.5+02:00";
    auto off = CollectionManifest::from_json(doc.dump());
    ASSERT_TRUE(off);
    EXPECT_EQ(off->created_at, (time::UtcTime{1700000000, 500000000}));
    EXPECT_TRUE(off->verify());
    doc["created_at"] = "2023-11-14 22:13:20";
    EXPECT_FALSE(CollectionManifest::from_json(doc.dump()));
}

TEST(Time, Rfc3339) {
    struct Case {
        const char* text;
        int64_t secs;
        uint32_t nanos;
        const char* written;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
        {"2024-02-29T23:59:59.123456789Z", 1709251199, 123456789, "2024-02-29T23:59:59.123456789Z"},
        {"2024-02-29t23:59:59.12z", 1709251199, 120000000, "2024-02-29T23:59:59.120Z"},
        {"1969-12-31T23:59:59.000001Z", -1, 1000, "1969-12-31T23:59:59.000001Z"},
        {"2000-01-01T00:00:00-00:30", 946686600, 0, "2000-01-01T00:30:00Z"},
        {"9999-12-31T23:59:59Z", 253402300799, 0, "9999-12-31T23:59:59Z"},
        {"0000-01-01T00:00:00Z", -62167219200, 0, "0000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        auto t = time::parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error();
        EXPECT_EQ(t->secs, c.secs) << c.text;
        EXPECT_EQ(t->nanos, c.nanos) << c.text;
        EXPECT_EQ(time::to_rfc3339(*t), c.written);
    }
    for (const char* bad : {"", "2023-02-29T00:00:00Z", "2023-13-01T00:00:00Z", "2023-01-01T24:00:00Z",
                            "2023-01-01T00:00:00", "2023-01-01T00:00:00.Z", "2023-01-01T00:00:00Z ", "2023-1-01T00:00:00Z"})
        EXPECT_FALSE(time::parse_rfc3339(bad)) << bad;
}

TEST(Time, Rfc3339WithNumericOffset) {
    // Expected texts from Python's datetime.isoformat in UTC.
    EXPECT_EQ(time::to_rfc3339_offset(time::UtcTime{1714564800, 0}), "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(time::to_rfc3339_offset(time::UtcTime{1714564800, 250000000}), "2024-05-01T12:00:00.250+00:00");
}

TEST(PushPayload, HeaderTextAndRepoEnterTheDigest) {
    std::string bundle = "# v2 git bundle\n";
    auto d = protocol::push_signable_payload("proj", kPushRefs, crypto::as_bytes(bundle));
    EXPECT_EQ(hexed(d), kPushDigest);
    // The header is hashed as it travels: other text for the same refs is another digest.
    std::string unpadded = kPushRefs;
    EXPECT_NE(protocol::push_signable_payload("proj", unpadded + "=", crypto::as_bytes(bundle)), d);
    EXPECT_NE(protocol::push_signable_payload("proj2", kPushRefs, crypto::as_bytes(bundle)), d);
    // A signature over the digest verifies on any node that recomputes it.
    auto sig = key_a().sign(d);
    EXPECT_TRUE(identity::verify_signature(
        key_a().peer_id(), protocol::push_signable_payload("proj", kPushRefs, crypto::as_bytes(bundle)), sig));
}
