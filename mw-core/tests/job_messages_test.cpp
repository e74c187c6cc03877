// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mw_core/protocol.hpp"
#include "record_test_util.hpp"

using namespace mw_core;
using namespace mw_core::protocol;
using namespace mw_test;

namespace {
// From tests/vectors/record_vectors.js (Node's own SHA-256 and Ed25519).
constexpr const char* kSubmissionDigest = "b9c2a04c68ccf5dad37505479ed09e0b58306867241e7b41cb974315a5064442";
constexpr const char* kSubmissionSig =
    "9866d0939a6df8f1e4cc43f43d439218eb187af4f1a291b833dfffcfc2ce4f39b1a04f19a3420855bc6c5781f5b3c2a61ab7c36a432cc9dde2"
    "8c1f1ac525790b";
constexpr const char* kResultDigest = "6d2c6100f671cac0f550b5362dee9a867cbaeea42f324dfc474fa152f40781c1";
constexpr const char* kResultSig =
    "5ab99ad967f97a41078af2862f8ce33788b10685a46de0c4c5cb4728d8ef366cd7873a7023263e8f602ade30b9f5966cab6029ec11a0d16f50"
    "b178b1fd2f680c";
constexpr const char* kResultDefaultsDigest = "a863030fe3cfe118532bafd5e959147ae06e359f8181ee9a24fb9547cfc5a35b";
constexpr const char* kResultDefaultsSig =
    "c20274b1fce535c21ec67cb34f3ca757d5f9b0af691d7f67ea9548f83279195643b85e6ec8716b0b7b77ea90209e4a4647d3b589b323c71f8f"
    "d045804e278208";
constexpr const char* kCancelEmptyDigest = "0db1d802875488d7ca2b127e2411e15df3677f8b81ee16eb086fb84f01e9ee25";
constexpr const char* kCancelDigest = "d6cbcca49efc2e693dc3f19794ec5532a335618521d57d7b83cbee291a4cef18";
constexpr const char* kCancelSig =
    "784e82ccc35254cbfc06bb40878252e8cac8824f0f1db4685632b40bc5ff55b16ee626846d67725ba3dac6b626caa4d85baf0e088163c792df"
    "63a73b03cc390e";
constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";

// The values follow the member order of the struct, so a member added or moved there shifts them.
// The signature is the fixed vector and not a call to sign, so changing a signed value here also
// needs a new kSubmissionDigest and kSubmissionSig.
JobSubmissionMessage submission() {
    return {"job-1", key_a().peer_id(), key_b().peer_id(), "proj", kSha, R"({"steps":[]})", 4, 2048, 10000, false, true,
            5000, "lightning", unhex(kSubmissionSig)};
}

// The signature comes from outside this code, which is why it is set last as fixed bytes.
// result_signature is a separate byte list that is itself part of the signed digest.
JobResultMessage result() {
    JobResultMessage m;
    m.job_id = "job-1";
    m.worker_id = key_a().peer_id();
    m.result_id = "res-9";
    m.exit_code = -1;
    m.stdout_hash = "sha256:out";
    m.stderr_hash = "sha256:err";
    m.stdout_tail = "done\n";
    m.stderr_tail = "";
    // Unlike the blobs below, these pairs are hashed in the order of the list, so swapping them
    // makes the signature fail.
    m.artifact_hashes = {{"a.txt", "h1"}, {"b.txt", "h2"}};
    // Out of name order on purpose: the digest takes them sorted.
    m.artifact_blobs = {{"z", *BlobId::from_str(kBlobId), 10}, {"a", *BlobId::from_str(kBlobId2), 20}};
    m.execution_time_ms = 1500;
    m.outputs = {{"k2", "v2"}, {"k1", "v1"}};
    m.summary_md = "# Summary";
    m.peak_cpu_percent = 12.5f;
    m.peak_ram_mb = 512;
    m.disk_used_mb = 100;
    m.result_signature = {1, 2, 3};
    m.signature = unhex(kResultSig);
    return m;
}

// Sets the six members that may be absent from the JSON to the values they then take. The hashes
// are cut to one pair as well, so this record has a digest and signature of its own, and tests
// that change peak_cpu_percent can start from a known 0.0.
JobResultMessage result_with_defaults() {
    JobResultMessage m = result();
    m.artifact_hashes = {{"a.txt", "h1"}};
    m.artifact_blobs.clear();
    m.outputs.clear();
    m.summary_md.clear();
    m.peak_cpu_percent = 0;
    m.peak_ram_mb = 0;
    m.disk_used_mb = 0;
    m.signature = unhex(kResultDefaultsSig);
    return m;
}

JobCancelMessage cancel() { return {"job-1", key_a().peer_id(), "no longer needed", unhex(kCancelSig)}; }

}  // namespace

TEST(JobSubmission, IndependentVectorAndJson) {
    auto s = submission();
    EXPECT_EQ(hexed(s.signable_payload()), kSubmissionDigest);
    // Each lambda edits one signed value. The changed job_config_json is the same JSON with one
    // space added, so the config is signed as text and must not be parsed and written again on the
    // way to the digest.
    expect_each_change_breaks<JobSubmissionMessage>(
        s, {[](auto& m) { m.job_id = "job-2"; }, [](auto& m) { m.submitter = key_b().peer_id(); },
            [](auto& m) { m.repo_owner = key_a().peer_id(); }, [](auto& m) { m.job_config_json = R"({"steps": []})"; },
            [](auto& m) { m.min_cpu_cores = 5; }, [](auto& m) { m.min_ram_mb = 1; }, [](auto& m) { m.min_disk_mb = 1; },
            [](auto& m) { m.gpu_required = true; }, [](auto& m) { m.network_access = false; },
            [](auto& m) { m.max_payment_sats = 5001; }, [](auto& m) { m.preferred_chain = "evm"; }});
    // Texts carry no separators: moving characters between neighbours keeps the digest.
    auto moved = s;
    // "proj" plus 40 characters of hash and "pro" plus "j" and the same 40 give the same 44
    // characters. An equal digest therefore also shows that repo_name and commit_sha are hashed
    // next to each other, with no lengths between them.
    moved.repo_name = "pro";
    moved.commit_sha = std::string("j") + kSha;
    EXPECT_EQ(hexed(moved.signable_payload()), kSubmissionDigest);

    mw_test::expect_round_trip(s);
    mw_test::expect_strict_reading(s, "JobSubmissionMessage",
                                   {"job_id", "submitter", "repo_owner", "repo_name", "commit_sha", "job_config_json",
                                    "min_cpu_cores", "min_ram_mb", "min_disk_mb", "gpu_required", "network_access",
                                    "max_payment_sats", "preferred_chain", "signature"});
    // A submitter in upper-case hex is the same key.
    auto doc = json::Json::parse(s.to_json());
    std::string upper = key_a().peer_id().to_string();
    // Only the letters a to f change. That verify still passes below shows the digest takes the
    // key's bytes and not its spelling in the JSON.
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    doc["submitter"] = upper;
    auto r = JobSubmissionMessage::from_json(doc.dump());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->verify());
    // Valid hex, but only two bytes, so the length check is what refuses it, and the error carries
    // the member's name.
    doc["repo_owner"] = "abcd";
    EXPECT_EQ(mw_test::read_error<JobSubmissionMessage>(doc.dump()), "repo_owner: expected 32 bytes");
}

TEST(JobResult, IndependentVectorAndSorting) {
    auto m = result();
    EXPECT_EQ(hexed(m.signable_payload()), kResultDigest);
    EXPECT_EQ(m.artifact_blobs[0].name, "z");  // the record keeps its own order
    // summary_md lies outside the signature.
    auto sum = m;
    sum.summary_md = "changed";
    EXPECT_TRUE(sum.verify());
    // 12.25 and 12.5 are both exact in binary, so that case turns on the value and not on
    // rounding. Dropping the newline from stdout_tail shows that the tail is signed untrimmed.
    expect_each_change_breaks<JobResultMessage>(
        m, {[](auto& r) { r.exit_code = 0; }, [](auto& r) { r.outputs["k1"] = "v9"; }, [](auto& r) { r.result_id = "r"; },
            [](auto& r) { r.stdout_tail = "done"; }, [](auto& r) { r.peak_cpu_percent = 12.25f; },
            [](auto& r) { r.peak_ram_mb = 513; }, [](auto& r) { r.disk_used_mb = 99; },
            [](auto& r) { r.execution_time_ms = 1; }, [](auto& r) { r.result_signature.push_back(4); },
            [](auto& r) { r.artifact_blobs[0].size = 11; }, [](auto& r) { r.worker_id = key_b().peer_id(); },
            [](auto& r) { std::swap(r.artifact_hashes[0], r.artifact_hashes[1]); }});
    // Distinct names hash in name order, whatever the list order.
    auto reordered = m;
    std::swap(reordered.artifact_blobs[0], reordered.artifact_blobs[1]);
    EXPECT_EQ(hexed(reordered.signable_payload()), kResultDigest);
    // Equal names hash in list order.
    auto same = m;
    // With both blobs named "z" the names no longer decide the order, so the sort has to be
    // stable. An unstable one could give two different digests for the same record.
    same.artifact_blobs[1].name = "z";
    auto swapped = same;
    std::swap(swapped.artifact_blobs[0], swapped.artifact_blobs[1]);
    EXPECT_NE(same.signable_payload(), swapped.signable_payload());
    // The two texts of a pair carry no separator.
    auto pair_moved = m;
    // "a.txt" with "h1" and "a.tx" with "th1" both run together as "a.txth1".
    pair_moved.artifact_hashes[0] = {"a.tx", "th1"};
    EXPECT_EQ(hexed(pair_moved.signable_payload()), kResultDigest);
}

TEST(JobResult, FloatBits) {
    // -0.0 and 0.0 hash differently (their bit patterns), and both differ from 12.5.
    auto a = result_with_defaults(), b = a;
    // The two zeros compare equal with ==, so only a digest over the bits can tell them apart: the
    // sign bit is set in -0.0.
    b.peak_cpu_percent = -0.0f;
    EXPECT_EQ(hexed(a.signable_payload()), kResultDefaultsDigest);
    EXPECT_NE(a.signable_payload(), b.signable_payload());
}

TEST(JobResult, DefaultsReadAsExplicitValues) {
    auto full = result_with_defaults();
    EXPECT_EQ(hexed(full.signable_payload()), kResultDefaultsDigest);
    auto doc = json::Json::parse(full.to_json());
    // Removes the six members together. The record must still verify, because the signature covers
    // the values and not the JSON text they came from.
    for (const char* k : {"artifact_blobs", "outputs", "summary_md", "peak_cpu_percent", "peak_ram_mb", "disk_used_mb"})
        doc.erase(k);
    auto r = JobResultMessage::from_json(doc.dump());
    ASSERT_TRUE(r) << r.error().with_path();
    EXPECT_EQ(*r, full);
    EXPECT_TRUE(r->verify());
    // A defaulted key given as null is refused: the default applies only when absent.
    for (const char* k : {"artifact_blobs", "outputs", "summary_md", "peak_cpu_percent", "peak_ram_mb", "disk_used_mb"}) {
        // The copy lacks all six members and gets just one back as null, so a refusal can only
        // come from that member.
        auto d = doc;
        d[k] = nullptr;
        EXPECT_FALSE(JobResultMessage::from_json(d.dump())) << k;
    }
}

TEST(JobResult, Json) {
    auto m = result();
    mw_test::expect_round_trip(m);
    auto text = m.to_json();
    EXPECT_NE(text.find("\"exit_code\":-1,"), std::string::npos);
    // The search text spans two neighbouring members, so it pins their order, the absence of
    // spaces and the pairs being written as arrays. The "z" at its end shows that the blobs are
    // written in list order, not in the sorted order of the digest.
    EXPECT_NE(text.find("\"artifact_hashes\":[[\"a.txt\",\"h1\"],[\"b.txt\",\"h2\"]],\"artifact_blobs\":[{\"name\":\"z\","),
              std::string::npos);
    EXPECT_NE(text.find("\"peak_cpu_percent\":12.5,"), std::string::npos);
    EXPECT_NE(text.find("\"result_signature\":[1,2,3],"), std::string::npos);
    // These twelve members have no default. The other six, from artifact_blobs to disk_used_mb,
    // are left out because a document without them still reads.
    mw_test::expect_strict_reading(m, "JobResultMessage",
                                   {"job_id", "worker_id", "result_id", "exit_code", "stdout_hash", "stderr_hash",
                                    "stdout_tail", "stderr_tail", "artifact_hashes", "execution_time_ms",
                                    "result_signature", "signature"},
                                   {"result_signature", "signature"});
    // The shortest text that reads back to the same single-precision value.
    auto p = m;
    // Widened to double, 0.1f would print as 0.10000000149011612, so the writer has to pick its
    // digits for single precision.
    p.peak_cpu_percent = 0.1f;
    EXPECT_NE(p.to_json().find("\"peak_cpu_percent\":0.1,"), std::string::npos);
    mw_test::expect_round_trip(p);
    // Any JSON number reads, an integer too.
    auto doc = json::Json::parse(m.to_json());
    // Set as an integer on purpose: the member is a float, but a sender may write 50 without a
    // decimal point.
    doc["peak_cpu_percent"] = 50;
    EXPECT_EQ(JobResultMessage::from_json(doc.dump())->peak_cpu_percent, 50.0f);

    // Paths name the failing value.
    doc = json::Json::parse(m.to_json());
    // One byte where 32 are needed, in the second blob, so the path must carry index 1 as well as
    // the member name.
    doc["artifact_blobs"][1]["blob_id"] = "00";
    EXPECT_EQ(mw_test::read_error<JobResultMessage>(doc.dump()), "artifact_blobs[1].blob_id: expected 32 bytes");
    doc = json::Json::parse(m.to_json());
    // A missing member has no value to point at, so the path ends at the blob that lacks it.
    doc["artifact_blobs"][0].erase("size");
    EXPECT_EQ(mw_test::read_error<JobResultMessage>(doc.dump()), "artifact_blobs[0]: missing field `size`");
    doc = json::Json::parse(m.to_json());
    // A pair is an array of two texts, and one with a single text is refused rather than filled up
    // with an empty one.
    doc["artifact_hashes"][0] = json::Json::array({"only one"});
    EXPECT_FALSE(JobResultMessage::from_json(doc.dump()));
    doc = json::Json::parse(m.to_json());
    // For a map the path goes on with the key after a dot, where a list has an index in brackets.
    doc["outputs"]["k1"] = 5;
    EXPECT_TRUE(mw_test::read_error<JobResultMessage>(doc.dump()).starts_with("outputs.k1: invalid type")) ;
    doc = json::Json::parse(m.to_json());
    // A struct may also be given as an array of its members in order, here name, blob_id and size.
    // All three must be there, as the two-element case below shows.
    doc["artifact_blobs"] = json::Json::array({json::Json::array({"a", kBlobId, 1})});  // array form of a blob
    EXPECT_EQ(JobResultMessage::from_json(doc.dump())->artifact_blobs[0].name, "a");
    doc["artifact_blobs"] = json::Json::array({json::Json::array({"a", kBlobId})});
    EXPECT_EQ(mw_test::read_error<JobResultMessage>(doc.dump()),
              "artifact_blobs[0]: invalid length 2, expected struct ArtifactBlob with 3 elements");
    // The record itself can be given as an array too. Its 18 elements are the twelve required
    // members and the six with defaults, so adding a member changes this text.
    EXPECT_EQ(mw_test::read_error<JobResultMessage>("[]"), "invalid length 0, expected struct JobResultMessage with 18 elements");
}

TEST(JobResult, OutputsNameGivenTwiceKeepsTheLaterValue) {
    auto m = result();
    auto text = m.to_json();
    // Points just past the opening brace, so the early "k1" lands before the one already written.
    // The edit is made on the text because assigning to a parsed object would replace the key
    // instead of repeating it.
    auto at = text.find("\"outputs\":{") + std::string("\"outputs\":{").size();
    text.insert(at, "\"k1\":\"early\",");
    auto r = JobResultMessage::from_json(text);
    ASSERT_TRUE(r) << r.error().with_path();
    EXPECT_EQ(r->outputs.at("k1"), "v1");  // the later value wins
    EXPECT_TRUE(r->verify());
}

TEST(JobResult, NonFiniteCpuFigureStillReadsAndVerifies) {
    // JSON has no way to write these three values. The digest and the writer must both turn them
    // into 0.0: if the digest took the raw bits while the text said 0.0, the record would stop
    // verifying once it was read back.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        auto m = result_with_defaults();
        m.peak_cpu_percent = bad;
        m.sign(key_a());
        // Signed as 0.0: the same digest as the independent vector's.
        EXPECT_EQ(hexed(m.signable_payload()), kResultDefaultsDigest);
        auto text = m.to_json();
        EXPECT_NE(text.find("\"peak_cpu_percent\":0.0,"), std::string::npos) << text;
        auto back = JobResultMessage::from_json(text);
        ASSERT_TRUE(back) << back.error().with_path();
        EXPECT_EQ(back->peak_cpu_percent, 0.0f);
        EXPECT_TRUE(back->verify());
    }
    // A number beyond the single-precision range reads as 0.0 too.
    auto doc = json::Json::parse(result_with_defaults().to_json());
    // Finite as a double, but far above the largest float, about 3.4e38. The signature in the
    // document was made for 0.0, so verify passes only if the reader settles on exactly that
    // value.
    doc["peak_cpu_percent"] = 1e300;
    auto r = JobResultMessage::from_json(doc.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->peak_cpu_percent, 0.0f);
    EXPECT_TRUE(r->verify());
}

TEST(JobCancel, IndependentVectorsAndJson) {
    // Empty texts add nothing to the hashed bytes, not even a length. Of the 53 bytes 32 are the
    // key, which leaves 21 for the tag.
    JobCancelMessage empty{"", key_a().peer_id(), "", {}};
    EXPECT_EQ(hexed(empty.signable_payload()), kCancelEmptyDigest);  // just the tag and the key: 53 bytes
    auto c = cancel();
    EXPECT_EQ(hexed(c.signable_payload()), kCancelDigest);
    expect_each_change_breaks<JobCancelMessage>(c, {[](auto& m) { m.job_id = "job-2"; },
                                                    [](auto& m) { m.reason = "no longer needed!"; },
                                                    [](auto& m) { m.submitter = key_b().peer_id(); }});
    mw_test::expect_round_trip(c);
    // An empty signature makes the round trip too, since reading does not ask for a certain
    // length.
    mw_test::expect_round_trip(empty);
    mw_test::expect_strict_reading(c, "JobCancelMessage", {"job_id", "submitter", "reason", "signature"});
    auto doc = json::Json::parse(c.to_json());
    // One byte short of an Ed25519 signature. The record reads, and the wrong length shows only as
    // a failed verify.
    doc["signature"] = std::vector<int>(63, 7);
    auto r = JobCancelMessage::from_json(doc.dump());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->verify());
    // 256 does not fit in a byte, so this one already fails while reading.
    doc["signature"] = json::Json::array({256});
    EXPECT_FALSE(JobCancelMessage::from_json(doc.dump()));
}

TEST(JobResult, DeeplyNestedInputIsRefusedWithoutCrashing) {
    // "zz" is no member of the record, so a bound applied only to known members would miss it. The
    // second text below never closes its brackets and must be refused as well, without using up
    // the stack.
    std::string deep = "{\"zz\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // Nesting is bounded while the text is read, unknown members included.
    EXPECT_EQ(mw_test::read_error<JobResultMessage>(deep), "recursion limit exceeded");
    EXPECT_FALSE(JobResultMessage::from_json(std::string(200000, '[')));
}
#pragma GCC diagnostic pop
