// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "mw_jobs/result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "record_test_util.hpp"

using namespace mw_compute::result;
using mw_core::types::BlobId;
using mw_test::hexed;
using mw_test::key_a;
using mw_test::key_b;
using mw_test::unhex;

namespace {

// From tests/vectors/job_vectors.js (Node's own SHA-256 and Ed25519).
constexpr const char* kResultDigest = "19d4a99a067b1823ffe0eaf85107607e8dbe771cc05992305b7fdb57b0d2a40a";
constexpr const char* kResultSig =
    "f51efb4e871238b34c7b74895c4f038b0f4eb871b8dd6c3ff1d9b43544d6d2890c3f23761844e0df336631c4a1e96c7e9728bb50137b28a9"
    "9bd35f2b73776a0b";
constexpr const char* kEmptyDigest = "3cba0bc70771e7d7babf5a2d6a2aea6b22abf600771cdf885cff3cd4b3bd74c6";
constexpr const char* kEmptySig =
    "d5d3fd932f5032cb37b678a9530628d54effc55e523d1cfffdcf0ead99b7c8201ea7ccc6d5fd30f3b7ae06ca5a62cb6b28778298f6afa3b3"
    "ed04ae383d506a06";
// sha256sum of "hello\n", of nothing, of "AAA" and of "BBB".
constexpr const char* kHelloSha = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAaaSha = "cb1ad2119d8fafb69566510ee712661f9f14b83385006ef92aec47f523a38358";
constexpr const char* kBbbSha = "dcdb704109a454784b81229d2b05f368692e758bfa33cb61d04c1b93791b0273";

// The decoded value is dereferenced without a test, so hex must be a valid constant of 32 bytes.
BlobId blob(const char* hex) { return BlobId(*mw_core::hex::decode32(hex)); }

// The result of the vector script, built the way a runner builds it.
JobResult vector_result() {
    const CollectedArtifact artifacts[] = {{"out/b.bin", "BBB"}, {"a.txt", "AAA"}};
    JobResult r = JobResult::create(key_a(), "job-1", -2, "hello\n", "", artifacts, 1234, {12.5f, 256, 3});
    // create gives each result an id of its own, but the vectors need a fixed one. The id is
    // signed, so it must be set before the setters below, which take the key and sign again.
    r.id = "r-1";
    // Stored in an order other than by name: the payload sorts them.
    r.set_artifact_blobs(key_a(), {{"z", blob(mw_test::kBlobId2), 7}, {"m", blob(mw_test::kBlobId), 1ull << 40}});
    // The last signing call: the signature compared with kResultSig covers the id, blobs and
    // outputs as they stand after it.
    r.set_outputs(key_a(), {{"ver", "1.2"}, {"a", "x"}});
    return r;
}

}  // namespace

// The expected values come from another implementation, so a changed payload layout fails here
// even if signing and verifying in this code still agree with each other.
TEST(JobResult, SignedPayloadMatchesIndependentVectors) {
    JobResult r = vector_result();
    EXPECT_EQ(r.stdout_hash, kHelloSha);
    EXPECT_EQ(r.stderr_hash, kEmptySha);
    EXPECT_EQ(r.stdout_tail, "hello\n");
    // Artifacts keep the order they were given in, each as its path and the hash of its content.
    EXPECT_EQ(r.artifacts, (std::vector<std::pair<std::string, std::string>>{{"out/b.bin", kBbbSha}, {"a.txt", kAaaSha}}));
    EXPECT_EQ(r.worker_id, key_a().peer_id());
    EXPECT_EQ(hexed(r.signable_payload()), kResultDigest);
    EXPECT_EQ(hexed(r.signature), kResultSig);
    EXPECT_TRUE(r.verify());

    // Empty streams, no artifacts and no outputs still sign.
    JobResult e = JobResult::create(key_b(), "job-0", 0, "", "", {}, 0, {});
    e.id = "r-0";
    e.set_outputs(key_b(), {});
    EXPECT_EQ(e.stdout_hash, kEmptySha);
    EXPECT_EQ(hexed(e.signable_payload()), kEmptyDigest);
    EXPECT_EQ(hexed(e.signature), kEmptySig);
}

TEST(JobResult, WhatTheSignatureCovers) {
    JobResult r = vector_result();
    // The summary, the creation time and the blob order are outside it.
    JobResult s = r;
    s.set_summary("# done");
    s.created_at = {1, 0};
    // The payload sorts blobs by name, so this swap changes nothing. Swapping the plain artifacts,
    // further down, does break the signature.
    std::swap(s.artifact_blobs[0], s.artifact_blobs[1]);
    EXPECT_TRUE(s.verify());
    EXPECT_EQ(s.signable_payload(), r.signable_payload());

    // Each lambda makes one edit and does not sign again. An added output with an empty value
    // counts as a change too. The last two leave the content alone and damage the signature, by
    // one flipped bit and by cutting it to 10 bytes.
    mw_test::expect_each_change_breaks<JobResult>(
        r, {
               [](JobResult& x) { x.id = "r-2"; },
               [](JobResult& x) { x.job_id = "job-2"; },
               [](JobResult& x) { x.worker_id = key_b().peer_id(); },
               [](JobResult& x) { x.exit_code = 2; },
               [](JobResult& x) { x.stdout_hash[0] = '0'; },
               [](JobResult& x) { x.stderr_hash[0] = '0'; },
               [](JobResult& x) { x.stdout_tail = "hello"; },
               [](JobResult& x) { x.stderr_tail = "!"; },
               [](JobResult& x) { std::swap(x.artifacts[0], x.artifacts[1]); },
               [](JobResult& x) { x.artifact_blobs[0].size = 8; },
               [](JobResult& x) { x.outputs["ver"] = "1.3"; },
               [](JobResult& x) { x.outputs["new"] = ""; },
               [](JobResult& x) { x.execution_time_ms = 1; },
               [](JobResult& x) { x.peak_cpu_percent = 12.6f; },
               [](JobResult& x) { x.peak_ram_mb = 1; },
               [](JobResult& x) { x.disk_used_mb = 1; },
               [](JobResult& x) { x.signature[0] ^= 1; },
               [](JobResult& x) { x.signature.resize(10); },
           });

    // Two results of the same run content by the same worker: new ids and signatures, but they match.
    JobResult again = vector_result();
    again.id = "r-9";
    // Signs again, as the old signature no longer fits the new id. Ed25519 gives equal signatures
    // for equal key and message, so it is the id that makes the two differ.
    again.set_outputs(key_a(), again.outputs);
    EXPECT_NE(again.signature, r.signature);
    EXPECT_TRUE(results_match(r, again));

    // A CPU reading that is not a number is signed as the 0 the result message carries.
    JobResult nan = JobResult::create(key_a(), "j", 0, "", "", {}, 0, {std::numeric_limits<float>::quiet_NaN(), 0, 0});
    // NaN is unequal even to itself, so this passes only if create has replaced it.
    EXPECT_EQ(nan.peak_cpu_percent, 0.0f);
    EXPECT_TRUE(nan.verify());
}

// Two runs match when exit code, both stream hashes and outputs are equal. Worker, id, timing,
// usage, artifacts and tails may differ, as they can between two workers running the same job.
TEST(JobResult, ResultsMatch) {
    JobResult base = vector_result();
    struct Case {
        const char* what;
        std::function<void(JobResult&)> change;
        bool match;
    };
    const Case cases[] = {
        {"same", [](JobResult&) {}, true},
        {"tails", [](JobResult& x) { x.stdout_tail = "other"; x.stderr_tail = "x"; }, true},
        {"artifacts", [](JobResult& x) { x.artifacts.clear(); x.artifact_blobs.clear(); }, true},
        {"summary, timing, usage", [](JobResult& x) { x.summary_md = "s"; x.execution_time_ms = 9; x.peak_ram_mb = 9; x.peak_cpu_percent = 1; x.disk_used_mb = 9; }, true},
        {"worker and id", [](JobResult& x) { x.worker_id = key_b().peer_id(); x.id = "other"; x.signature.clear(); }, true},
        {"exit code", [](JobResult& x) { x.exit_code = 0; }, false},
        {"stdout", [](JobResult& x) { x.stdout_hash = kEmptySha; }, false},
        {"stderr", [](JobResult& x) { x.stderr_hash = kHelloSha; }, false},
        {"output value", [](JobResult& x) { x.outputs["a"] = "y"; }, false},
        {"extra output", [](JobResult& x) { x.outputs["b"] = "x"; }, false},
    };
    for (const auto& c : cases) {
        JobResult other = base;
        c.change(other);
        EXPECT_EQ(results_match(base, other), c.match) << c.what;
        // Asked both ways, since a comparison that walks one side's outputs alone would miss an
        // extra key on the other.
        EXPECT_EQ(results_match(other, base), c.match) << c.what;
    }
}

TEST(JobResult, TailText) {
    const std::string e_acute = "\xc3\xa9";
    struct Case {
        std::string bytes;
        std::string tail;
    };
    // The limit is 8192 characters, not bytes. e_acute plus 8191 letters is 8193 bytes but 8192
    // characters and stays whole; with an x in front it is one too many, and the x goes. The
    // broken character at the end, three bytes of four, becomes a single U+FFFD.
    const Case cases[] = {
        {"", ""},
        {std::string(8192, 'a'), std::string(8192, 'a')},
        {"b" + std::string(8192, 'a'), std::string(8192, 'a')},
        // A two-byte character counts as one.
        {e_acute + std::string(8191, 'a'), e_acute + std::string(8191, 'a')},
        {"x" + e_acute + std::string(8191, 'a'), e_acute + std::string(8191, 'a')},
        // Bytes that are not UTF-8 become U+FFFD where they stood.
        {"ok\xff!", "ok\xef\xbf\xbd!"},
        {"cut \xf0\x9f\x98", "cut \xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(tail_text(c.bytes), c.tail) << c.bytes.size();
    // The streams as given are hashed; their tails are cut.
    std::string big = "head" + std::string(9000, 'z');
    // The stream has 9004 bytes. "head" falls outside the tail, yet the hash covers it, so
    // results_match compares whole outputs and not just their ends.
    JobResult r = JobResult::create(key_a(), "j", 0, big, "", {}, 0, {});
    EXPECT_EQ(r.stdout_tail, std::string(8192, 'z'));
    EXPECT_EQ(r.stdout_hash, hexed(mw_core::crypto::sha256(big)));
}

TEST(JobResultStore, LatestPerJobAndIds) {
    JobResultStore s;
    JobResult first = JobResult::create(key_a(), "job-1", 1, "a", "", {}, 0, {});
    JobResult second = JobResult::create(key_a(), "job-1", 0, "b", "", {}, 0, {});
    EXPECT_TRUE(s.add(first));
    EXPECT_TRUE(s.add(second));
    ASSERT_NE(s.for_job("job-1"), nullptr);
    EXPECT_EQ(s.for_job("job-1")->id, second.id);
    // A later result takes over for_job but does not push out the earlier one, which is still
    // found by its id.
    ASSERT_NE(s.get(first.id), nullptr);
    EXPECT_EQ(s.get(first.id)->exit_code, 1);
    EXPECT_EQ(s.for_job("job-2"), nullptr);
    EXPECT_EQ(s.get("nope"), nullptr);

    // A worker-chosen id never takes the place of another job's result.
    JobResult clash = JobResult::create(key_b(), "job-2", 0, "", "", {}, 0, {});
    // This id already belongs to a result of job-1, so add must refuse and change nothing: the old
    // result stays and job-2 gets no entry.
    clash.id = first.id;
    EXPECT_FALSE(s.add(clash));
    EXPECT_EQ(s.get(first.id)->job_id, "job-1");
    EXPECT_EQ(s.for_job("job-2"), nullptr);

    // Drops both results of the job, not just the latest.
    s.remove_job("job-1");
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.for_job("job-1"), nullptr);
}
#pragma GCC diagnostic pop
