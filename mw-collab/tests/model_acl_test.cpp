/*
 * Tests the signed access list of a model: payload bytes, versions, access and refusal of other
 * signers. The lists are created and signed by the seed-one identity, so the bytes can be compared
 * with fixed vectors. Other tests compare version and signature before and after a call to tell
 * whether the list was signed anew.
 */
#include "mw_collab/model_acl.hpp"

#include <gtest/gtest.h>

#include "collab_fixtures.hpp"

using mw_collab::acl::ModelAcl;
using mw_core::Identity;

namespace {
using collab_test::hex;
using collab_test::peer;
}  // namespace

// Payloads and signatures below were computed with Python's cryptography package from the seed
// 01 * 32.
TEST(ModelAcl, NewListPayloadAndSignature) {
    Identity id = collab_test::seed_one_identity();
    ModelAcl acl(id, "m1");
    // Construction already yields a signed list, at version 1.
    EXPECT_EQ(acl.version(), 1u);
    EXPECT_TRUE(acl.allowed_peers().empty());
    // The bytes are the 23-byte prefix, the 32-byte owner id, "m1" and the eight-byte version, 65
    // in all.
    EXPECT_EQ(hex(acl.signable_payload()),
              "6d6172726f7766656e3a6d6f64656c2d61636c3a76313a8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b4"
              "0f6f5c6d310100000000000000");
    EXPECT_EQ(hex(acl.signature()),
              "659b0f15092a4bb0b36b63fd3d8d62bbc98c24b8e09823f2ca0bff0cea53dc90fad5fb5fefdfa7fda7250e2997e93a56b6c6d8"
              "ef862d04a23e98c807484fa70b");
}

TEST(ModelAcl, GrantTwiceListsOnceAndMovesTheVersion) {
    Identity id = collab_test::seed_one_identity();
    ModelAcl acl(id, "m1");
    ASSERT_TRUE(acl.grant(id, peer(0xab)).has_value());
    ASSERT_TRUE(acl.grant(id, peer(2)).has_value());
    ASSERT_TRUE(acl.grant(id, peer(0xab)).has_value());
    // The third grant neither repeats the peer nor moves it to the end.
    EXPECT_EQ(acl.allowed_peers(), (std::vector{peer(0xab), peer(2)}));
    // Three grants on top of version 1 give 4, the repeated one included.
    EXPECT_EQ(acl.version(), 4u);
    // Two grants give version 3: this vector fixes the order of the allowed keys.
    ModelAcl two(id, "m1");
    ASSERT_TRUE(two.grant(id, peer(0xab)).has_value());
    ASSERT_TRUE(two.grant(id, peer(2)).has_value());
    // Compared with a new list, the version byte is 03 and two 32-byte ids follow, in grant order
    // rather than sorted: ab before 02.
    EXPECT_EQ(hex(two.signable_payload()),
              "6d6172726f7766656e3a6d6f64656c2d61636c3a76313a8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b4"
              "0f6f5c6d310300000000000000abababababababababababababababababababababababababababababababab02020202020202"
              "02020202020202020202020202020202020202020202020202");
    EXPECT_EQ(hex(two.signature()),
              "16a75b6498dd834e971d9e4ed808f0e1b02ffaff03e6364a72d4ac89883f3f8a5240c80ad7a399b5fea70c3480fb29568a8568"
              "62dba7e85a9b757a39a5903809");
}

TEST(ModelAcl, AccessIsTheOwnerAndTheAllowedPeers) {
    Identity id = collab_test::seed_one_identity();
    ModelAcl acl(id, "m1");
    EXPECT_TRUE(acl.can_access(id.peer_id()));
    EXPECT_FALSE(acl.can_access(peer(2)));
    ASSERT_TRUE(acl.grant(id, peer(2)).has_value());
    EXPECT_TRUE(acl.can_access(peer(2)));
    ASSERT_TRUE(acl.revoke(id, peer(2)).has_value());
    EXPECT_FALSE(acl.can_access(peer(2)));
    // Revoking another peer does not touch the owner's access.
    EXPECT_TRUE(acl.can_access(id.peer_id()));
}

TEST(ModelAcl, RevokeOfAnUnlistedPeerStillMovesTheVersion) {
    Identity id = collab_test::seed_one_identity();
    ModelAcl acl(id, "m1");
    auto before = acl.signature();
    ASSERT_TRUE(acl.revoke(id, peer(9)).has_value());
    EXPECT_EQ(acl.version(), 2u);
    // The list of peers is unchanged, so the new signature comes from the version alone.
    EXPECT_NE(acl.signature(), before);
}

TEST(ModelAcl, OthersCannotChangeIt) {
    Identity id = collab_test::seed_one_identity();
    Identity other = Identity::from_seed(Identity::Seed{7});
    ModelAcl acl(id, "m1");
    ASSERT_TRUE(acl.grant(id, peer(2)).has_value());
    // auto takes a copy, so a later change inside the list would show in the comparison below.
    auto sig = acl.signature();
    EXPECT_FALSE(acl.grant(other, peer(3)).has_value());
    EXPECT_FALSE(acl.revoke(other, peer(2)).has_value());
    EXPECT_EQ(acl.version(), 2u);
    EXPECT_EQ(acl.signature(), sig);
    EXPECT_TRUE(acl.can_access(peer(2)));
}
