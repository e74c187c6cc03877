/*
 * Checks the signed answer a submitter gives when asked whether a job is still wanted from a
 * worker. A MatchQuery names the job, the worker and a nonce, and a MatchConfirmation repeats them
 * with its verdict under the submitter's signature. An answer counts only if it matches the
 * question, comes from the expected submitter and carries a good signature. The fixed records
 * start from the same base, so a change to wanted() also reaches refused() and calls for new
 * vectors for both.
 */
#include <gtest/gtest.h>

#include "mw_core/match_confirm.hpp"
#include "record_test_util.hpp"

using namespace mw_core;
using namespace mw_core::protocol;
using namespace mw_test;

namespace {
// Digests and signatures computed apart from this code, with Python's hashlib and the
// cryptography package's Ed25519 (keys A and B of record_test_util.hpp).
constexpr const char* kWantedDigest = "87fbd53396ae2a9dcfa5b0b5eea3605fafaa8f6d570688585cb3746c42e8a044";
constexpr const char* kWantedSig =
    "deb5872ed05013d91e7de170850c977a8037d25ae517faf0a7a1cfd1faad5513aba9f60079cc2e406934910ac6e1048998c1dd8ee0be16"
    "38a0c7133932dac30c";
constexpr const char* kRefusedDigest = "d7916c3e48c06854b5ae0465883210ed936355790a27c68d3c7f47afc4b13a85";
constexpr const char* kRefusedSig =
    "38c2880e23e04d7539faa524beb3d8ed6f9060f359d13ec06468270cf1aba65244d6928e529c4f301e7ef759ea7c40f6142fcca7429e57b9"
    "b2a515efde25bd0e";

// 32 times "ab" gives 64 lower-case hex characters, the form that valid_nonce accepts.
std::string nonce() {
    std::string n;
    for (int i = 0; i < 32; ++i) n += "ab";
    return n;
}

MatchConfirmation wanted() {
    MatchConfirmation c;
    c.job_id = "job-1";
    c.submitter = key_a().peer_id();
    c.worker = key_b().peer_id();
    c.nonce = nonce();
    c.wanted = true;
    c.signature = unhex(kWantedSig);
    return c;
}

// Fills the two members that wanted() leaves empty, reason and facts, so that the digest of this
// record covers them too. The facts are listed with "z" before "a".
MatchConfirmation refused() {
    MatchConfirmation c = wanted();
    c.wanted = false;
    c.reason = "job cancelled";
    c.facts = {{"z", "1"}, {"a", "2"}};
    c.signature = unhex(kRefusedSig);
    return c;
}

}  // namespace

TEST(MatchConfirmation, IndependentVectors) {
    EXPECT_EQ(hexed(wanted().signable_payload()), kWantedDigest);
    EXPECT_EQ(hexed(refused().signable_payload()), kRefusedDigest);
    // Starts from the refusal because only there can a change to the reason or the removal of a
    // fact be seen.
    expect_each_change_breaks<MatchConfirmation>(
        refused(), {[](auto& m) { m.job_id = "job-2"; }, [](auto& m) { m.submitter = key_b().peer_id(); },
                    [](auto& m) { m.worker = key_a().peer_id(); }, [](auto& m) { m.nonce[0] = 'c'; },
                    [](auto& m) { m.wanted = true; }, [](auto& m) { m.reason = "job cancelled!"; },
                    [](auto& m) { m.facts["a"] = "3"; }, [](auto& m) { m.facts.erase("z"); }});
    auto own = wanted();
    // Ed25519 signing is deterministic, so a fresh signature with key A must equal the vector byte
    // for byte.
    own.signature.clear();
    own.sign(key_a());
    EXPECT_EQ(hexed(own.signature), kWantedSig);
}

TEST(MatchConfirmation, AnswersOnlyItsOwnQuestion) {
    // The query does not say who the submitter is, so the caller passes the key it expects as a
    // second argument.
    const MatchQuery q{"job-1", key_b().peer_id(), nonce()};
    const auto c = wanted();
    EXPECT_TRUE(c.answers(q, key_a().peer_id()));
    struct Case {
        const char* what;
        MatchQuery query;
        PeerId submitter;
    };
    // Each case differs from the good question in one point. In the last the query is unchanged
    // and the signature is still good for key A, but the caller expects key B.
    const Case cases[] = {
        {"another job", {"job-2", key_b().peer_id(), nonce()}, key_a().peer_id()},
        {"another worker", {"job-1", key_a().peer_id(), nonce()}, key_a().peer_id()},
        {"another nonce", {"job-1", key_b().peer_id(), std::string(64, 'f')}, key_a().peer_id()},
        {"another submitter", q, key_b().peer_id()},
    };
    for (const auto& k : cases) EXPECT_FALSE(c.answers(k.query, k.submitter)) << k.what;
    auto forged = c;
    // Flips one bit of the signature and leaves the other members matching, so answers has to
    // check the signature as well as compare them.
    forged.signature[0] ^= 1;
    EXPECT_FALSE(forged.answers(q, key_a().peer_id()));
}

TEST(MatchConfirmation, JsonAndNonces) {
    mw_test::expect_round_trip(wanted());
    mw_test::expect_round_trip(refused());
    mw_test::expect_round_trip(MatchQuery{"job-1", key_b().peer_id(), nonce()});
    // A record without facts (as the first nodes write it) still reads.
    auto doc = json::Json::parse(wanted().to_json());
    // Absent facts read as an empty map, which is what wanted() holds, so the two records compare
    // equal.
    doc.erase("facts");
    auto r = MatchConfirmation::from_json(doc.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, wanted());

    const auto a = MatchQuery::fresh_nonce(), b = MatchQuery::fresh_nonce();
    EXPECT_TRUE(MatchQuery::valid_nonce(a));
    EXPECT_NE(a, b);
    for (std::string_view bad : {"", "ab", "AB" "abababababababababababababababababababababababababababababababab"})
        EXPECT_FALSE(MatchQuery::valid_nonce(bad)) << bad;
    // One character short of 64. The next case has the right length but is in upper case, which is
    // refused too.
    EXPECT_FALSE(MatchQuery::valid_nonce(std::string(63, 'a')));
    EXPECT_FALSE(MatchQuery::valid_nonce(std::string(64, 'A')));
}
