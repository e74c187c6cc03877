/*
 * Exercises the limits of a BoundedStore: what it refuses, what it silently drops and which record
 * it evicts when full. Each test builds its own store for the same local peer, so no state carries
 * over, and drives it through small builders that turn integers into keys, peers and records.
 * Ownership is the thread through the cases: a record whose publisher is the local peer is exempt
 * from the record limit, while one with no publisher counts as foreign.
 */
#include "mw_dht/record_store.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace mw_dht::store;
using mw_p2p::kad::Instant;

PeerId peer(uint8_t n) {
    std::array<uint8_t, 32> k{};
    k.fill(n);
    return PeerId::from_ed25519(k);
}

// Tests that need other peers start at 10, so none of them is mistaken for the owner.
const PeerId local = peer(1);

Bytes key(int n) {
    std::string s = "key-" + std::to_string(n);
    return Bytes(s.begin(), s.end());
}

Record rec(int n, std::string value = "v", std::optional<PeerId> publisher = std::nullopt) {
    return Record{key(n), Bytes(value.begin(), value.end()), std::move(publisher), std::nullopt};
}

// A non-zero tag gives the record an address, so two records of one key and provider can compare
// unequal. The parse result is dereferenced unchecked, so a tag has to be a valid last octet.
ProviderRecord prov(int k, const PeerId& p, int tag = 0) {
    ProviderRecord r{key(k), p, std::nullopt, {}};
    if (tag) r.addresses.push_back(*mw_p2p::Multiaddr::parse("/ip4/10.0.0." + std::to_string(tag) + "/tcp/1"));
    return r;
}

std::string value_of(const BoundedStore& s, int n) {
    const Record* r = s.get(key(n));
    return r ? std::string(r->value.begin(), r->value.end()) : std::string("<none>");
}

// Both ends are included. A failed ASSERT leaves only this helper, and the calling test runs on.
void fill(BoundedStore& s, int from, int to) {
    for (int i = from; i <= to; ++i) ASSERT_TRUE(s.put(rec(i)));
}

TEST(BoundedStore, ValueSizeLimit) {
    BoundedStore s(local);
    ASSERT_TRUE(s.put(Record{key(1), Bytes(65535, 'a'), {}, {}}));
    EXPECT_EQ(s.get(key(1))->value.size(), 65535u);
    auto r = s.put(Record{key(1), Bytes(65536, 'b'), {}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StoreError::ValueTooLarge);
    // A refused put must leave the earlier value of the same key in place.
    EXPECT_EQ(s.get(key(1))->value, Bytes(65535, 'a'));
}

TEST(BoundedStore, OldestRecordGivesWay) {
    BoundedStore s(local);
    fill(s, 1, 1025);
    EXPECT_EQ(s.size(), 1024u);
    EXPECT_EQ(s.get(key(1)), nullptr);
    EXPECT_NE(s.get(key(2)), nullptr);
    EXPECT_NE(s.get(key(1025)), nullptr);
}

TEST(BoundedStore, ReplacingMovesKeyToBack) {
    BoundedStore s(local);
    fill(s, 1, 1024);
    ASSERT_TRUE(s.put(rec(1, "new")));
    EXPECT_EQ(s.size(), 1024u);  // replacing evicts nothing
    // The order is now 2 to 1024, then 1, so this put evicts key 2.
    ASSERT_TRUE(s.put(rec(1025)));
    EXPECT_EQ(s.get(key(2)), nullptr);
    EXPECT_EQ(value_of(s, 1), "new");
}

TEST(BoundedStore, RemovedKeysAreSkippedByEviction) {
    BoundedStore s(local);
    fill(s, 1, 1024);
    s.remove(key(1));
    // Removing key 1 left 1023 records, so this put fits without an eviction; the next one has to
    // pass over the removed key and take key 2.
    ASSERT_TRUE(s.put(rec(1025)));
    EXPECT_EQ(s.size(), 1024u);
    EXPECT_NE(s.get(key(2)), nullptr);
    ASSERT_TRUE(s.put(rec(1026)));
    EXPECT_EQ(s.get(key(2)), nullptr);
    EXPECT_NE(s.get(key(3)), nullptr);
}

TEST(BoundedStore, EarlierQueueOccurrenceDecidesEviction) {
    BoundedStore s(local);
    fill(s, 1, 1024);
    s.remove(key(1));
    // Unlike a plain replacement, removing and putting again does not move the key to the back:
    // key 1 keeps its old place and is the next to go.
    ASSERT_TRUE(s.put(rec(1, "again")));
    ASSERT_TRUE(s.put(rec(1025)));
    EXPECT_EQ(s.get(key(1)), nullptr);
    EXPECT_NE(s.get(key(2)), nullptr);
}

TEST(BoundedStore, ExpiredRecordIsReturnedUnchanged) {
    BoundedStore s(local);
    Record r = rec(1);
    // One second past the clock's zero; get does not filter by expiry.
    r.expires = Instant{} + std::chrono::seconds(1);
    ASSERT_TRUE(s.put(r));
    EXPECT_EQ(*s.get(key(1)), r);
}

TEST(BoundedStore, OwnRecordsSurviveFloodsOfForeignPuts) {
    BoundedStore s(local);
    ASSERT_TRUE(s.put(rec(0, "mine", local)));
    fill(s, 1, 3000);
    EXPECT_EQ(value_of(s, 0), "mine");
    EXPECT_EQ(s.foreign_count(), 1024u);
    EXPECT_EQ(s.size(), 1025u);
    // Of the foreign keys 1 to 3000 the last 1024 remain, 1977 to 3000.
    EXPECT_EQ(s.get(key(1976)), nullptr);
    EXPECT_NE(s.get(key(1977)), nullptr);
}

TEST(BoundedStore, OwnRecordsBeyondTheLimitAreAllKept) {
    BoundedStore s(local);
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(s.put(rec(i, "mine", local)));
    ASSERT_TRUE(s.put(rec(5000)));
    EXPECT_EQ(s.size(), 1501u);
    EXPECT_EQ(value_of(s, 0), "mine");
    EXPECT_EQ(s.foreign_count(), 1u);
}

TEST(BoundedStore, PeerCopyReplacingOwnRecordKeepsTheLimit) {
    BoundedStore s(local);
    ASSERT_TRUE(s.put(rec(0, "mine", local)));
    fill(s, 1, 1024);
    // Losing its local publisher turns key 0 into a foreign record, the 1025th, so the oldest
    // foreign one, key 1, is evicted.
    ASSERT_TRUE(s.put(rec(0, "theirs")));
    EXPECT_EQ(s.foreign_count(), 1024u);
    EXPECT_EQ(s.get(key(1)), nullptr);
    EXPECT_EQ(value_of(s, 0), "theirs");
}

TEST(BoundedStore, ProviderListIsCappedAndKeepsOrder) {
    BoundedStore s(local);
    // The 21st provider, peer 30, is dropped although the call succeeds.
    for (int i = 0; i < 21; ++i) ASSERT_TRUE(s.add_provider(prov(1, peer(10 + i))));
    auto list = s.providers(key(1));
    ASSERT_EQ(list.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(list[i].provider, peer(10 + i));
    EXPECT_TRUE(s.providers(key(2)).empty());
}

TEST(BoundedStore, SameProviderReplacesInPlace) {
    BoundedStore s(local);
    ASSERT_TRUE(s.add_provider(prov(1, peer(10))));
    ASSERT_TRUE(s.add_provider(prov(1, peer(11))));
    ASSERT_TRUE(s.add_provider(prov(1, peer(10), 7)));
    auto list = s.providers(key(1));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], prov(1, peer(10), 7));
    EXPECT_EQ(list[1].provider, peer(11));
}

TEST(BoundedStore, ProvidedKeysLimit) {
    BoundedStore s(local);
    for (int k = 0; k < 1024; ++k) ASSERT_TRUE(s.add_provider(prov(k, peer(10))));
    auto r = s.add_provider(prov(5000, local));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StoreError::MaxProvidedKeys);
    EXPECT_TRUE(s.provided().empty());
    // The limit counts keys, not provider records: a held key still takes another provider, and
    // removing key 7's sole provider makes room for a new key.
    EXPECT_TRUE(s.add_provider(prov(3, peer(11))));
    s.remove_provider(key(7), peer(10));
    EXPECT_TRUE(s.add_provider(prov(5000, peer(12))));
}

TEST(BoundedStore, ProvidedListsOnlyOwnRecords) {
    BoundedStore s(local);
    ASSERT_TRUE(s.add_provider(prov(1, local)));
    ASSERT_TRUE(s.add_provider(prov(1, peer(10))));
    ASSERT_TRUE(s.add_provider(prov(2, local)));
    ASSERT_TRUE(s.add_provider(prov(2, local, 3)));  // replaced in the set too
    auto mine = s.provided();
    ASSERT_EQ(mine.size(), 2u);
    s.remove_provider(key(1), local);
    mine = s.provided();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(*mine[0], prov(2, local, 3));
    EXPECT_EQ(s.providers(key(1)).size(), 1u);
}

TEST(BoundedStore, OwnProviderRecordBeyondFullListIsDropped) {
    BoundedStore s(local);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.add_provider(prov(1, peer(10 + i))));
    // Success does not mean stored: a full list drops even the local peer's record, and provided()
    // must not report it either.
    ASSERT_TRUE(s.add_provider(prov(1, local)));
    EXPECT_TRUE(s.provided().empty());
    EXPECT_EQ(s.providers(key(1)).size(), 20u);
}

}  // namespace
