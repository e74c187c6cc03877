// Job tokens: minted bytes and refusals checked against tokens that Python's cryptography
// package signed (tests/vectors/job_token_vectors.py).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mw_workflow/permissions.hpp"
#include "mw_core/base64.hpp"

namespace {

using namespace mw_compute::permissions;
using L = PermissionLevel;
using S = PermissionScope;

// Printed by tests/vectors/job_token_vectors.py.
constexpr std::string_view kNodeId = "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
// Second identity, used where the local node must differ from the minter: the last check of
// RefusalTable verifies kMintedRead with this id as the local peer and expects a refusal.
constexpr std::string_view kOtherId = "da29e95b02e00ffa15645775fb1d2ba222a1943395eea06b94e2c057b7be69d0";
// Expected result of the first mint call, and the base from which RefusalTable builds its altered
// tokens, so its prefix and the position of its second dot matter there too.
constexpr std::string_view kMintedRead = "mfj.eyJ2IjoxLCJpc3MiOiI3OWI1NTYyZThmZTY1NGY5NDA3OGIxMTJlOGE5OGJhNzkwMWY4NTNhZTY5NWJlZDdlMGUzOTEwYmFkMDQ5NjY0Iiwiam9iIjoiam9iLTEiLCJzY29wZXMiOnsiY29udGVudHMiOiJyZWFkIn0sImV4cCI6MjAwMDAwMDAwMH0.iC-IjrH-4FFS-T-JreIn9kOhE20xQwIUVJ79PwKVp4aE6e1s992iCKQetKO2GxecDktG1KpMNMU1spjkqIVEBw";
constexpr std::string_view kMintedAll = "mfj.eyJ2IjoxLCJpc3MiOiI3OWI1NTYyZThmZTY1NGY5NDA3OGIxMTJlOGE5OGJhNzkwMWY4NTNhZTY5NWJlZDdlMGUzOTEwYmFkMDQ5NjY0Iiwiam9iIjoiNmYxYzJkM2UtYWFhYS00YmJiLThjY2MtMDEyMzQ1Njc4OWFiIiwic2NvcGVzIjp7ImNvbnRlbnRzIjoid3JpdGUiLCJ3b3JrZmxvd3MiOiJyZWFkIiwibW9kZWxzIjoid3JpdGUifSwiZXhwIjoxNzAwMDAwMzAwfQ.b4tEM52OsUjGd_uei0KUWB6rrM6wVlMP0szvXUDO8rNcz5olFHUP3N9Kpd7MQN_qLkBDSA5o47_SeDSU3yUlDg";
// Minted with a repo and an expiry of 1000, so the verifying test has to pass a time below 1000;
// it uses 999.
constexpr std::string_view kMintedRepo = "mfj.eyJ2IjoxLCJpc3MiOiI3OWI1NTYyZThmZTY1NGY5NDA3OGIxMTJlOGE5OGJhNzkwMWY4NTNhZTY5NWJlZDdlMGUzOTEwYmFkMDQ5NjY0Iiwiam9iIjoiaiIsInNjb3BlcyI6eyJtb2RlbHMiOiJyZWFkIn0sImV4cCI6MTAwMCwicmVwbyI6InRvb2xzIn0.mDXAH7KlJ3XoR2hbQfATcp8sSWdDMXE76NSG98hQCO2wFS38UA16Ep0oKo71rmSOLemdEHz9KIcyRtE37QpxDw";
constexpr std::string_view kVersion2 = "mfj.eyJ2IjoyLCJpc3MiOiI3OWI1NTYyZThmZTY1NGY5NDA3OGIxMTJlOGE5OGJhNzkwMWY4NTNhZTY5NWJlZDdlMGUzOTEwYmFkMDQ5NjY0Iiwiam9iIjoiaiIsInNjb3BlcyI6e30sImV4cCI6MjAwMDAwMDAwMH0.OHGf6vAd7d6ju47gzxTu_8s2D_TXa8oN6ge5l1GEgoJ1a6R89nz_k3QBKkcU_zW5VHnstWghJa9spjIBhI5tDw";
constexpr std::string_view kForeign = "mfj.eyJ2IjoxLCJpc3MiOiJkYTI5ZTk1YjAyZTAwZmZhMTU2NDU3NzVmYjFkMmJhMjIyYTE5NDMzOTVlZWEwNmI5NGUyYzA1N2I3YmU2OWQwIiwiam9iIjoiaiIsInNjb3BlcyI6eyJjb250ZW50cyI6IndyaXRlIn0sImV4cCI6MjAwMDAwMDAwMH0.iYMyO8B2jg4b8EBqk40nxFs9muaoVw9RsTgup13mTgzPDQExIEWYuY_ELD8xflTDW4XEztCz1oaAl5rszbd8BA";
constexpr std::string_view kCapitals = "mfj.eyJ2IjoxLCJpc3MiOiI3OUI1NTYyRThGRTY1NEY5NDA3OEIxMTJFOEE5OEJBNzkwMUY4NTNBRTY5NUJFRDdFMEUzOTEwQkFEMDQ5NjY0Iiwiam9iIjoiaiIsInNjb3BlcyI6eyIgQ09OVEVOVFMgIjoiV1JJVEUifSwiZXhwIjoyMDAwMDAwMDAwLCJleHRyYSI6WzEsMl19.vtm28uXfZirLA3t5ofk0jSWB56bQ0xI5_tUNH6AGy1V8GHSS-V2VMCWxgVzdu4DjhbnCJ_YJXeXFns9wulLUBQ";
constexpr std::string_view kUnknownScope = "mfj.eyJ2IjoxLCJpc3MiOiI3OWI1NTYyZThmZTY1NGY5NDA3OGIxMTJlOGE5OGJhNzkwMWY4NTNhZTY5NWJlZDdlMGUzOTEwYmFkMDQ5NjY0Iiwiam9iIjoiaiIsInNjb3BlcyI6eyJzZWNyZXRzIjoicmVhZCJ9LCJleHAiOjIwMDAwMDAwMDB9.CrFzv-g_4q9btScIv7nHgKqy7PLV4pNtiBPUBe4scd7Pd9rTsfKXHPPQddjZ1lYNFh-jrsvLEeSX3PBgoIQqAg";
constexpr std::string_view kUnknownLevel = "mfj.eyJ2IjoxLCJpc3MiOiI3OWI1NTYyZThmZTY1NGY5NDA3OGIxMTJlOGE5OGJhNzkwMWY4NTNhZTY5NWJlZDdlMGUzOTEwYmFkMDQ5NjY0Iiwiam9iIjoiaiIsInNjb3BlcyI6eyJtb2RlbHMiOiJhZG1pbiJ9LCJleHAiOjIwMDAwMDAwMDB9.pNM54rPXz1ZvTr-OBkmDtZJ3jr_w9l-Pv0j82ECnS_GcLbLQYM6mq1a986fP5sRaBQReFrpC5PqcLrDGn7FiAQ";
constexpr std::string_view kBadMinter = "mfj.eyJ2IjoxLCJpc3MiOiJ4eXoiLCJqb2IiOiJqIiwic2NvcGVzIjp7fSwiZXhwIjoyMDAwMDAwMDAwfQ.vCBUSojbA1O_7TEloB4xLe7sHD0v2p6hLnEOPRTpjX0a9fcXk7lBCA9rhFxQuQO9shAAId8wrsbVxOkKlXr-CQ";
// Refused as malformed: a token without an expiry does not count as one that lasts forever.
constexpr std::string_view kNoExp = "mfj.eyJ2IjoxLCJpc3MiOiI3OWI1NTYyZThmZTY1NGY5NDA3OGIxMTJlOGE5OGJhNzkwMWY4NTNhZTY5NWJlZDdlMGUzOTEwYmFkMDQ5NjY0Iiwiam9iIjoiaiIsInNjb3BlcyI6e319.jtFG3Kw1obb0sKxMZIU6MglWxSqY9GcSfFF852djnFPb9mhmaKGRnwvBo25gFRDLrbbrhtRZ_K-_f1YOISB9BA";
// Gets past the minter check and fails at the signature, whereas kForeign is stopped at the
// minter. The two expected messages keep these refusals apart.
constexpr std::string_view kSignedByOtherKey = "mfj.eyJ2IjoxLCJpc3MiOiI3OWI1NTYyZThmZTY1NGY5NDA3OGIxMTJlOGE5OGJhNzkwMWY4NTNhZTY5NWJlZDdlMGUzOTEwYmFkMDQ5NjY0Iiwiam9iIjoiaiIsInNjb3BlcyI6eyJjb250ZW50cyI6InJlYWQifSwiZXhwIjoyMDAwMDAwMDAwfQ.gZS7_OASpdZ7p3aH7pqP_ZmUpOjO8s0tUMKbw14B5b5xUTyGLtoZQh-lo2L2ergtSMVj2C50WhbTJg6eBAHMDQ";
constexpr std::string_view kPadded = "mfj.eyJ2IjoxLCJpc3MiOiI3OWI1NTYyZThmZTY1NGY5NDA3OGIxMTJlOGE5OGJhNzkwMWY4NTNhZTY5NWJlZDdlMGUzOTEwYmFkMDQ5NjY0Iiwiam9iIjoiam9iLTEiLCJzY29wZXMiOnsiY29udGVudHMiOiJyZWFkIn0sImV4cCI6MjAwMDAwMDAwMH0=.QgpO2aPfO9nM8Y8UJtAXl9OLQdqDJiJYn8xPVjDVGDJqvZQePKyAaPo7uhMCY4jFNUee4wHpuO0z7S62b1OhDg";

// Fills the seed with consecutive bytes counted up from start, so seed_of(1) is 1, 2, 3 and so on.
// The cast keeps the low eight bits: from a start of 250 the byte at index 6 would be 0. The
// vectors match seed_of(1), so changing the pattern invalidates the constants above.
mw_core::Identity::Seed seed_of(uint8_t start) {
    mw_core::Identity::Seed s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(start + i);
    return s;
}

// The identity is built on the first call and then shared by the tests through a reference. It
// must come from the fixed seed, because the expected tokens carry signatures made with that one
// key.
const mw_core::Identity& node() {
    static const auto id = mw_core::Identity::from_seed(seed_of(1));
    return id;
}

// The text must be a well-formed id, since the parse result is dereferenced without a check. Use
// it for the constants above, not for input that may fail to parse.
mw_core::PeerId peer(std::string_view hex) { return *mw_core::PeerId::from_str(hex); }

// Whole tokens are compared, so field order, spacing and signature bytes must all repeat exactly.
// A change to the payload layout fails here even if the new tokens still verify.
TEST(JobToken, MintsTheBytesAnOutsideSignerMakes) {
    // Stops the test if the seed no longer gives the id in the vectors; without this, the
    // comparisons below would fail without showing that the key is the cause.
    ASSERT_EQ(node().peer_id().to_string(), kNodeId);
    EXPECT_EQ(mint_job_token(node(), "job-1", {{S::Contents, L::Read}}, 2000000000), kMintedRead);
    // The next test reads this same token back, so the job id, scopes and expiry given here must
    // change together with the claims expected there.
    EXPECT_EQ(mint_job_token(node(), "6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab",
                             {{S::Models, L::Write}, {S::Contents, L::Write}, {S::Workflows, L::Read}}, 1700000300),
              kMintedAll);
    // A none entry is left out of the scopes.
    EXPECT_EQ(mint_job_token(node(), "j", {{S::Models, L::Read}, {S::Contents, L::None}}, 1000, "tools"), kMintedRepo);
}

// A token is valid while now is less than its expiry. With expiry 1700000300 the last accepted
// second is 1700000299; RefusalTable covers the other side, where now equals the expiry.
TEST(JobToken, VerifiesItsOwnTokensUntilTheirExpirySecond) {
    auto claims = verify_job_token(kMintedAll, peer(kNodeId), 1700000299);
    // Must be fatal, because the lines below dereference claims.
    ASSERT_TRUE(claims) << claims.error().message;
    EXPECT_EQ(claims->job, "6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab");
    EXPECT_EQ(claims->issuer, peer(kNodeId));
    EXPECT_EQ(claims->exp, 1700000300u);
    // Compares the whole map, so a scope too many fails as well as one missing or at another
    // level.
    EXPECT_EQ(claims->permissions, (Permissions{{S::Contents, L::Write}, {S::Workflows, L::Read}, {S::Models, L::Write}}));
    // A token minted without a repo gives no value, which differs from an empty name.
    EXPECT_EQ(claims->repo, std::nullopt);

    auto bound = verify_job_token(kMintedRepo, peer(kNodeId), 999);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->repo, "tools");
    // The minting call also listed contents at none. Equality with a single entry shows that the
    // scope is absent after verifying, not present at level none.
    EXPECT_EQ(bound->permissions, (Permissions{{S::Models, L::Read}}));

    // Capitals and white space around scope and level, an issuer in capitals, an unknown key.
    auto loose = verify_job_token(kCapitals, peer(kNodeId), 0);
    ASSERT_TRUE(loose) << loose.error().message;
    // The scope and level are matched after trimming and lowering case, and the extra key is
    // ignored and not refused.
    EXPECT_EQ(loose->permissions, (Permissions{{S::Contents, L::Write}}));
}

// Changes one character and keeps the length. The replacement is A, or B where A already stands,
// so the result differs in every case and stays within the base64 alphabet. The index must lie
// inside the token.
std::string flip_char(std::string_view token, size_t at) {
    std::string t(token);
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
}

TEST(JobToken, RefusalTable) {
    const auto local = peer(kNodeId);
    std::string minted(kMintedRead);
    // Starting at index 4 skips the dot of the "mfj." prefix at index 3 and finds the one between
    // payload and signature. Index 10 is therefore in the payload and dot + 5 in the signature.
    size_t dot = minted.find('.', 4);
    // The field now is the time given to the verifier. An empty message means that the token must
    // be refused but the wording is left open.
    struct Case {
        std::string token;
        uint64_t now;
        std::string message;
    } cases[] = {
        {"", 0, "not a job token"},
        {"mfj", 0, "not a job token"},
        {"MFJ." + minted.substr(4), 0, "not a job token"},
        {"Bearer " + minted, 0, "not a job token"},
        {"mfj.", 0, "malformed job token"},
        {"mfj.eyJ2IjoxfQ", 0, "malformed job token"},
        {std::string(kPadded), 0, "malformed job token"},
        {minted + "=", 0, "malformed job token"},
        {minted + ".x", 0, "malformed job token"},
        {"mfj." + mw_core::base64::encode(std::string_view("[1]"), mw_core::base64::Alphabet::UrlNoPad) + ".AA", 0,
         "malformed job token"},
        {std::string(kNoExp), 0, "malformed job token"},
        {std::string(kVersion2), 0, "unsupported job token version 2"},
        {std::string(kBadMinter), 0, "malformed job token minter"},
        // Refused for its minter before any signature is looked at.
        {std::string(kForeign), 0, "job token was not minted by this node"},
        {std::string(kSignedByOtherKey), 0, "job token signature invalid: signature verification failed"},
        // One character of the payload or of the signature changed.
        {flip_char(minted, 10), 0, ""},
        {flip_char(minted, dot + 5), 0, "job token signature invalid: signature verification failed"},
        {minted, 2000000000, "job token expired"},
        {minted, UINT64_MAX, "job token expired"},
        {std::string(kUnknownScope), 0, "unknown permission scope 'secrets': expected contents, workflows, or models"},
        {std::string(kUnknownLevel), 0, "unknown permission level 'admin': expected none, read, or write"},
    };
    for (const auto& c : cases) {
        auto got = verify_job_token(c.token, local, c.now);
        // An accepted token ends the whole test, since there is no error to read from it.
        ASSERT_FALSE(got) << c.token;
        // Changing a payload character can break the JSON or alter a value, so which check refuses
        // it depends on the character hit; that row leaves its message empty.
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message, c.message) << c.token;
        }
    }
    // Another node refuses this node's token.
    auto elsewhere = verify_job_token(kMintedRead, peer(kOtherId), 0);
    // The token itself is genuine and unexpired. It fails because its issuer has to equal the
    // local id passed in.
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message, "job token was not minted by this node");
}

TEST(JobToken, RoundTripsWhatItMints) {
    // No entry is at none, because minting drops those and the equality below would then fail.
    Permissions all{{S::Contents, L::Write}, {S::Workflows, L::Write}, {S::Models, L::Read}};
    // The quotes and the non-ASCII letter in the job id must be escaped and encoded so that the
    // payload remains valid JSON and reads back unchanged.
    auto token = mint_job_token(node(), "weird \"id\" ü", all, 50, "r/x");
    // 49 is the last second before the expiry of 50.
    auto claims = verify_job_token(token, node().peer_id(), 49);
    ASSERT_TRUE(claims) << claims.error().message;
    EXPECT_EQ(claims->job, "weird \"id\" ü");
    EXPECT_EQ(claims->permissions, all);
    EXPECT_EQ(claims->repo, "r/x");
}

}  // namespace
