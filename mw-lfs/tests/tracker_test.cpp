/*
 * Checks which peers are recorded as seeders and which as leechers of a blob, and how adding,
 * promoting and removing move them between the two roles. Ids come from `blob` and `peer`, which
 * repeat one byte through the whole id, so equal arguments give equal ids. Each test builds its
 * own tracker, so nothing carries over from one test to the next.
 */
#include "mw_lfs/tracker.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using mw_lfs::tracker::BlobTracker;
using mw_core::BlobId;
using mw_core::PeerId;

BlobId blob(uint8_t b) {
    BlobId::Bytes x{};
    x.fill(b);
    return BlobId(x);
}
PeerId peer(uint8_t b) {
    PeerId::Bytes x{};
    x.fill(b);
    return PeerId(x);
}

// Takes a copy and orders it, so an expectation on a list of several peers does not depend on the
// order in which the tracker returns them.
std::vector<PeerId> sorted(std::vector<PeerId> v) {
    std::ranges::sort(v);
    return v;
}

TEST(BlobTracker, SeederAfterLeecherLeavesOnlySeeder) {
    BlobTracker t;
    t.add_leecher(blob(1), peer(1));
    t.add_seeder(blob(1), peer(1));
    EXPECT_EQ(t.seeders_for(blob(1)), std::vector{peer(1)});
    EXPECT_TRUE(t.leechers_for(blob(1)).empty());
    EXPECT_EQ(t.seeder_count(blob(1)), 1u);
    EXPECT_EQ(t.leecher_count(blob(1)), 0u);
}

// The order of the calls matters: adding a seeder drops the same peer's leecher entry, but adding
// a leecher leaves its seeder entry, so the peer counts once in each role until it is promoted.
TEST(BlobTracker, LeecherAfterSeederKeepsBoth) {
    BlobTracker t;
    t.add_seeder(blob(1), peer(1));
    t.add_leecher(blob(1), peer(1));
    EXPECT_EQ(t.seeder_count(blob(1)), 1u);
    EXPECT_EQ(t.leecher_count(blob(1)), 1u);
    // Promotion takes it out of the leechers again, and adding twice counts once.
    t.promote_to_seeder(blob(1), peer(1));
    t.add_seeder(blob(1), peer(1));
    EXPECT_EQ(t.seeder_count(blob(1)), 1u);
    EXPECT_EQ(t.leecher_count(blob(1)), 0u);
}

TEST(BlobTracker, UnknownBlobsAndPeersAreHarmless) {
    BlobTracker t;
    t.remove_seeder(blob(9), peer(9));
    EXPECT_EQ(t.seeder_count(blob(9)), 0u);
    EXPECT_EQ(t.leecher_count(blob(9)), 0u);
    EXPECT_TRUE(t.seeders_for(blob(9)).empty());
    EXPECT_TRUE(t.leechers_for(blob(9)).empty());

    t.add_seeder(blob(1), peer(1));
    t.add_leecher(blob(1), peer(3));
    t.remove_seeder(blob(1), peer(2));  // not a seeder: nothing changes
    EXPECT_EQ(t.seeders_for(blob(1)), std::vector{peer(1)});
    t.remove_seeder(blob(1), peer(3));  // a leecher stays a leecher
    EXPECT_EQ(t.leechers_for(blob(1)), std::vector{peer(3)});
    t.remove_seeder(blob(1), peer(1));
    EXPECT_EQ(t.seeder_count(blob(1)), 0u);
}

TEST(BlobTracker, BlobsAreKeptApart) {
    BlobTracker t;
    t.add_seeder(blob(1), peer(1));
    t.add_seeder(blob(1), peer(2));
    t.add_leecher(blob(2), peer(1));
    t.promote_to_seeder(blob(3), peer(4));  // promotion of a peer that was never a leecher
    EXPECT_EQ(sorted(t.seeders_for(blob(1))), (std::vector{peer(1), peer(2)}));
    // Peer 1 leeches blob 2 while it seeds blob 1; neither role may show up under the other blob.
    EXPECT_EQ(t.leecher_count(blob(1)), 0u);
    EXPECT_EQ(t.seeder_count(blob(2)), 0u);
    EXPECT_EQ(t.leechers_for(blob(2)), std::vector{peer(1)});
    EXPECT_EQ(t.seeders_for(blob(3)), std::vector{peer(4)});
}

}  // namespace
