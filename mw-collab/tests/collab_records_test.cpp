/*
 * Tests the signed records and their stores, from exact payload bytes to lookup. The fixed_
 * helpers build records with a constant id and sign them with the seed-one identity, so payload
 * and signature can be compared with stored vectors. The store tests alter such records after
 * signing to see them refused, then check filtering, order and status on valid ones.
 */
#include <gtest/gtest.h>

#include "mw_collab/merge_request.hpp"
#include "mw_collab/patches.hpp"
#include "collab_fixtures.hpp"

using mw_collab::merge_request::MergeRequest;
using mw_collab::merge_request::MergeRequestStatus;
using mw_collab::merge_request::MergeRequestStore;
using mw_collab::patches::PatchSet;
using mw_collab::patches::PatchStore;
using mw_core::Identity;
using mw_core::PeerId;

namespace {

// The id is constant because create draws a new one on each call, which would make fixed vectors
// impossible. It has 36 characters.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

Identity author() { return collab_test::seed_one_identity(); }
using collab_test::hex;
using collab_test::peer;

// The fields are filled first and signed afterwards, as create does. The second patch is given as
// the letters x and y, so it shows up as 7879 at the end of the payload.
PatchSet fixed_patch_set(const Identity& id) {
    PatchSet s{kId, id.peer_id(), peer(0xab), "tools", "main", "Fix", "d", {{1, 2, 3}, {'x', 'y'}}, {}};
    s.signature = id.sign(s.signable_payload());
    return s;
}

// Source and target names all differ, so a swapped pair of fields would show in the payload
// vector.
MergeRequest fixed_request(const Identity& id) {
    MergeRequest m{kId, id.peer_id(), "fork", "feature", peer(0xab), "tools", "main", "Add", "it", {}};
    m.signature = id.sign(m.signable_payload());
    return m;
}

}  // namespace

// Payloads and signatures below were computed with Node's crypto module from the seed 01 * 32.
TEST(PatchSet, PayloadAndSignature) {
    Identity id = author();
    PatchSet s = fixed_patch_set(id);
    // The expected bytes are id 36, author 32, owner 32, "tools" 5, "main" 4, "Fix" 3, "d" 1 and
    // patches 3 + 2, together 118.
    EXPECT_EQ(hex(s.signable_payload()),
              "30663866616435622d643963622d343639662d613136352d3730383637373238393530658a88e3dd7409f195fd52db2d3cba5d72"
              "ca6709bf1d94121bf3748801b40f6f5cabababababababababababababababababababababababababababababababab746f6f6c"
              "736d61696e466978640102037879");
    // Comparing with a stored signature works because signing the same payload with the same key
    // gives the same bytes.
    EXPECT_EQ(hex(s.signature),
              "1a99db73ef1559b32cc992f8cec18f830e2766a88805c532bbd16d5d513d18d0265652a188359eda29e51de574b436fb881895"
              "c395449de5705448681736dc0b");
    EXPECT_TRUE(s.verify());
}

TEST(MergeRequest, PayloadAndSignature) {
    Identity id = author();
    MergeRequest m = fixed_request(id);
    // Here the source repo and branch sit between the two peer ids: 36 + 32 + 4 + 7 + 32 + 5 + 4 +
    // 3 + 2 = 125 bytes.
    EXPECT_EQ(hex(m.signable_payload()),
              "30663866616435622d643963622d343639662d613136352d3730383637373238393530658a88e3dd7409f195fd52db2d3cba5d72"
              "ca6709bf1d94121bf3748801b40f6f5c666f726b66656174757265abababababababababababababababababababababababab"
              "abababababababab746f6f6c736d61696e4164646974");
    EXPECT_EQ(hex(m.signature),
              "f8f17464e6bdbf3945cdd1b2e187a910ec70b70f9662aa13e7d26667a06b36dca137de3dd0d1c512ef75c0be63dbcff92796be"
              "2febc06bf1d86916e2fef1c20a");
    EXPECT_TRUE(m.verify());
}

TEST(PatchSet, CreateDrawsIdAndSigns) {
    Identity id = author();
    PatchSet s = PatchSet::create(id, peer(2), "r", "main", "", "desc", {});
    // The id itself is random, so only its length can be checked.
    EXPECT_EQ(s.id.size(), 36u);
    EXPECT_EQ(s.author, id.peer_id());
    EXPECT_TRUE(s.verify());
    // No patches and empty texts: the payload ends with the description.
    auto p = s.signable_payload();
    // In order: id, author, repo owner, "r", "main" and "desc", 109 bytes in all; the empty title
    // adds nothing.
    EXPECT_EQ(p.size(), 36u + 32 + 32 + 1 + 4 + 4);
    EXPECT_EQ(std::string(p.end() - 4, p.end()), "desc");
}

TEST(PatchSet, FieldBoundariesAreNotMarked) {
    Identity id = author();
    PatchSet a = fixed_patch_set(id), b = fixed_patch_set(id);
    a.title = "ab";
    a.description = "c";
    b.title = "a";
    b.description = "bc";
    EXPECT_EQ(a.signable_payload(), b.signable_payload());
}

TEST(PatchStore, TamperedSetsAreRefused) {
    Identity id = author();
    // Each entry changes one field of an already signed set. The last one picks a peer id that
    // differs from the real author, so the change is never a no-op.
    std::vector<std::function<void(PatchSet&)>> tampers = {
        [](PatchSet& s) { s.id[0] = '1'; },
        [](PatchSet& s) { s.repo_owner = peer(0xac); },
        [](PatchSet& s) { s.target_branch = "mainx"; },
        [](PatchSet& s) { s.patches[0][0] ^= 1; },
        [](PatchSet& s) { s.signature[10] ^= 1; },
        [&](PatchSet& s) { s.author = author().peer_id() == peer(2) ? peer(3) : peer(2); },
    };
    PatchStore store;
    for (auto& tamper : tampers) {
        // A fresh set for each round keeps one alteration from hiding the effect of the next.
        PatchSet s = fixed_patch_set(id);
        tamper(s);
        EXPECT_FALSE(s.verify());
        EXPECT_FALSE(store.add(s));
    }
    // All the altered sets still name "tools" as their repo, so an empty list shows that none was
    // stored.
    EXPECT_TRUE(store.for_repo("tools").empty());
    ASSERT_TRUE(store.add(fixed_patch_set(id)));
    ASSERT_TRUE(store.add(PatchSet::create(id, peer(1), "other", "b", "t", "d", {})));
    ASSERT_TRUE(store.add(PatchSet::create(id, peer(1), "tools", "b", "second", "d", {})));
    // Three sets were added, but the one for "other" is filtered out, and the remaining two come
    // back in the order of adding.
    auto listed = store.for_repo("tools");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].get().title, "Fix");
    EXPECT_EQ(listed[1].get().title, "second");
}

TEST(MergeRequestStore, TamperedRequestIsRefused) {
    Identity id = author();
    MergeRequestStore store;
    MergeRequest m = fixed_request(id);
    // The signature still belongs to the old branch name, so the rebuilt payload no longer fits
    // it.
    m.source_branch = "other";
    EXPECT_FALSE(store.add(m));
    EXPECT_EQ(store.get(kId), nullptr);
    MergeRequest n = fixed_request(id);
    // This is the opposite case: the fields are intact and one bit of the signature is flipped.
    n.signature[0] ^= 1;
    EXPECT_FALSE(store.add(n));
    EXPECT_TRUE(store.for_repo("tools").empty());
}

TEST(MergeRequestStore, StatusesAndLookup) {
    Identity id = author();
    MergeRequestStore store;
    ASSERT_TRUE(store.add(fixed_request(id)));
    // Source is "tools", target is "elsewhere": not listed under "tools".
    ASSERT_TRUE(store.add(MergeRequest::create(id, "tools", "f", peer(2), "elsewhere", "main", "t", "d")));
    EXPECT_EQ(store.for_repo("tools").size(), 1u);
    // "fork" is the source repo of the fixed request, and for_repo compares the target repo only.
    EXPECT_EQ(store.for_repo("fork").size(), 0u);
    ASSERT_NE(store.get(kId), nullptr);
    EXPECT_EQ(store.get(kId)->title, "Add");

    EXPECT_EQ(store.status_of(kId), MergeRequestStatus::Open);
    EXPECT_EQ(store.status_of("nope"), MergeRequestStatus::Open);
    EXPECT_FALSE(store.set_status("nope", MergeRequestStatus::Merged));
    // The refused call above must not have left an entry for the unknown id, or this would read
    // Merged.
    EXPECT_EQ(store.status_of("nope"), MergeRequestStatus::Open);

    EXPECT_TRUE(store.set_status(kId, MergeRequestStatus::Merged));
    EXPECT_EQ(store.status_of(kId), MergeRequestStatus::Merged);
    // A second call replaces the stored status instead of keeping the first.
    EXPECT_TRUE(store.set_status(kId, MergeRequestStatus::Closed));
    EXPECT_EQ(store.status_of(kId), MergeRequestStatus::Closed);
    EXPECT_EQ(mw_collab::merge_request::status_name(MergeRequestStatus::Closed), "closed");
}
