/*
 * Tests the signed push list of a repository: payload bytes, replacing and revoking grants,
 * refusal of other signers and ref patterns. The owner in these tests is the seed-one identity,
 * which makes payloads and signatures comparable with fixed vectors. Version, grants and signature
 * are read back after a call to show whether it changed the list.
 */
#include "mw_collab/repo_acl.hpp"

#include <gtest/gtest.h>

#include "collab_fixtures.hpp"

using mw_collab::acl::RepoAcl;
using mw_core::Identity;
using mw_core::PeerId;

namespace {

Identity owner_identity() { return collab_test::seed_one_identity(); }
using collab_test::hex;
using collab_test::peer;

}  // namespace

// Payloads and signatures below were computed with Node's crypto module from the seed 01 * 32.
TEST(RepoAcl, NewListPayloadAndSignature) {
    Identity id = owner_identity();
    RepoAcl acl(id, "r");
    EXPECT_EQ(acl.version(), 1u);
    // 32 bytes of owner id, one for "r" and eight for the version make 41; there are no grants
    // yet.
    EXPECT_EQ(acl.signable_payload().size(), 41u);
    EXPECT_EQ(hex(acl.signable_payload()),
              "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c720100000000000000");
    EXPECT_EQ(hex(acl.signature()),
              "187272e62bdf0380222c03890cd33b00c0946f80a088c939ad18eacdedc0390a621b766ce4853c2792090ae2905b0992940d59dc"
              "dc9a6303bcd8b18a3287130d");
}

TEST(RepoAcl, GrantPayloadAndSignature) {
    Identity id = owner_identity();
    RepoAcl acl(id, "tools");
    ASSERT_TRUE(acl.grant(id, peer(0xab), "refs/heads/*").has_value());
    EXPECT_EQ(acl.version(), 2u);
    // The payload is owner 32, "tools" 5, version 8, then the grant as peer id 32 and pattern 12,
    // which makes 89 bytes. The star is signed as plain text.
    EXPECT_EQ(hex(acl.signable_payload()),
              "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c746f6f6c730200000000000000abababababababab"
              "abababababababababababababababababababababababab726566732f68656164732f2a");
    EXPECT_EQ(hex(acl.signature()),
              "be74f34acfbc0fc8ee877f2e5b57ceb7cbb717a929628f778163a7dc7fa439486fffb8f84a040216fc75ae176a20ce7b99566"
              "32bc22e1cd335cac4dc98732c03");
    // Checking needs just the owner's peer id, the payload and the signature, not the private key.
    EXPECT_TRUE(mw_core::identity::verify_signature(id.peer_id(), acl.signable_payload(), acl.signature()).has_value());
}

TEST(RepoAcl, RegrantReplacesAndMovesToTheEnd) {
    Identity id = owner_identity();
    RepoAcl acl(id, "r");
    ASSERT_TRUE(acl.grant(id, peer(2), "refs/heads/a").has_value());
    ASSERT_TRUE(acl.grant(id, peer(3), "*").has_value());
    ASSERT_TRUE(acl.grant(id, peer(2), "refs/tags/*").has_value());
    // Three grants leave two entries, because the second grant to peer 2 takes the place of the
    // first.
    ASSERT_EQ(acl.grants().size(), 2u);
    // Peer 3 is now first: the replaced entry was removed and the new one appended.
    EXPECT_EQ(acl.grants()[0].peer_id, peer(3));
    EXPECT_EQ(acl.grants()[1].peer_id, peer(2));
    EXPECT_EQ(acl.grants()[1].ref_pattern, "refs/tags/*");
    EXPECT_EQ(acl.version(), 4u);
    EXPECT_FALSE(acl.can_push(peer(2), "refs/heads/a"));
}

TEST(RepoAcl, RevokeAlwaysMovesTheVersion) {
    Identity id = owner_identity();
    RepoAcl acl(id, "r");
    auto before = acl.signature();
    ASSERT_TRUE(acl.revoke(id, peer(9)).has_value());
    EXPECT_EQ(acl.version(), 2u);
    // Nothing was removed here, yet the raised version alone gives a different signature.
    EXPECT_NE(acl.signature(), before);
    ASSERT_TRUE(acl.grant(id, peer(2), "*").has_value());
    ASSERT_TRUE(acl.revoke(id, peer(2)).has_value());
    EXPECT_TRUE(acl.grants().empty());
    // With the grant gone, even its former "*" pattern gives no push right.
    EXPECT_FALSE(acl.can_push(peer(2), "refs/heads/main"));
}

TEST(RepoAcl, OthersCannotChangeIt) {
    Identity id = owner_identity();
    Identity other = Identity::from_seed(Identity::Seed{7});
    RepoAcl acl(id, "r");
    ASSERT_TRUE(acl.grant(id, peer(2), "*").has_value());
    auto sig = acl.signature();
    EXPECT_FALSE(acl.grant(other, peer(3), "*").has_value());
    EXPECT_FALSE(acl.revoke(other, peer(2)).has_value());
    // Version 2 comes from the constructor and the one accepted grant; the two refused calls add
    // nothing.
    EXPECT_EQ(acl.version(), 2u);
    EXPECT_EQ(acl.grants().size(), 1u);
    EXPECT_EQ(acl.signature(), sig);
}

TEST(RepoAcl, CanPushPatterns) {
    Identity id = owner_identity();
    RepoAcl acl(id, "r");
    // The owner passes before any pattern is looked at, so a ref of any form is accepted.
    EXPECT_TRUE(acl.can_push(id.peer_id(), "refs/anything"));
    EXPECT_FALSE(acl.can_push(peer(2), "refs/heads/main"));
    // The cases cover a bare star, a trailing star with and without text after the prefix, letter
    // case, a star in the middle taken literally, the empty pattern and exact names.
    struct Case {
        std::string pattern, ref;
        bool allowed;
    } cases[] = {
        {"*", "refs/tags/v1", true},
        {"refs/heads/*", "refs/heads/", true},
        {"refs/heads/*", "refs/heads/x/y", true},
        {"refs/heads/*", "refs/tags/v1", false},
        {"refs/heads/*", "refs/Heads/x", false},
        {"refs/*/main", "refs/*/main", true},
        {"refs/*/main", "refs/heads/main", false},
        {"", "", true},
        {"", "refs/heads/main", false},
        {"refs/heads/main", "refs/heads/main", true},
        {"refs/heads/main", "refs/heads/main2", false},
    };
    for (const auto& c : cases) {
        // A new list per case leaves just the one pattern in play.
        RepoAcl a(id, "r");
        ASSERT_TRUE(a.grant(id, peer(2), c.pattern).has_value());
        EXPECT_EQ(a.can_push(peer(2), c.ref), c.allowed) << c.pattern << " vs " << c.ref;
        // Peer 3 has no grant, so even a matching ref is refused.
        EXPECT_FALSE(a.can_push(peer(3), c.ref));
    }
}
