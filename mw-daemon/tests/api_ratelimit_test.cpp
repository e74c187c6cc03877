// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/ratelimit.hpp"

using marrowfen::ratelimit::RateLimiter;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ApiRateLimiter, CountsReadsAndWritesApart) {
    RateLimiter rl(60s);
    auto t0 = Clock::now();
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(rl.check("10.0.0.1", true, t0).limited);
    auto v = rl.check("10.0.0.1", true, t0 + 10300ms);
    EXPECT_TRUE(v.limited);
    EXPECT_EQ(v.retry_after, 49u);
    // Reads of the same address and writes of another are unaffected.
    EXPECT_FALSE(rl.check("10.0.0.1", false, t0).limited);
    EXPECT_FALSE(rl.check("10.0.0.2", true, t0).limited);
    for (int i = 1; i < 600; ++i) ASSERT_FALSE(rl.check("10.0.0.1", false, t0).limited);
    EXPECT_TRUE(rl.check("10.0.0.1", false, t0).limited);
}

TEST(ApiRateLimiter, WindowEndsExactlyAfterItsLength) {
    RateLimiter rl(60s);
    auto t0 = Clock::now();
    for (int i = 0; i < 60; ++i) rl.check("a", true, t0);
    // Limited requests neither count nor push the window's end later.
    EXPECT_EQ(rl.check("a", true, t0 + 59600ms).retry_after, 1u);
    EXPECT_EQ(rl.check("a", true, t0 + 59999ms).retry_after, 1u);
    EXPECT_FALSE(rl.check("a", true, t0 + 60s).limited);
}

TEST(ApiRateLimiter, FullTableDropsExpiredThenHalf) {
    auto t0 = Clock::now();
    {
        RateLimiter rl(60s);
        for (int i = 0; i < 4096; ++i) rl.check("h" + std::to_string(i), false, t0);
        EXPECT_FALSE(rl.check("new", false, t0 + 1s).limited);
        EXPECT_EQ(rl.size(), 2049u);
    }
    {
        RateLimiter rl(60s);
        for (int i = 0; i < 4096; ++i) rl.check("h" + std::to_string(i), false, t0);
        EXPECT_FALSE(rl.check("new", false, t0 + 61s).limited);
        EXPECT_EQ(rl.size(), 1u);
    }
}

// Many threads at once: every address still gets exactly its limit, whichever thread asks.
TEST(ApiRateLimiter, ConcurrentCountsStayExact) {
    constexpr int kThreads = 8;
    RateLimiter rl(60s);
    auto t0 = Clock::now();
    std::array<int, kThreads> own_reads{}, own_writes{}, shared_reads{};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            const std::string own = "10.1.0." + std::to_string(t);
            for (int i = 0; i < 700; ++i) {
                own_reads[t] += !rl.check(own, false, t0).limited;
                shared_reads[t] += !rl.check("10.9.9.9", false, t0).limited;
                if (i < 80) own_writes[t] += !rl.check(own, true, t0).limited;
            }
        });
    }
    for (auto& th : ts) th.join();
    int shared_total = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(own_reads[t], 600) << t;
        EXPECT_EQ(own_writes[t], 60) << t;
        shared_total += shared_reads[t];
    }
    EXPECT_EQ(shared_total, 600);
    EXPECT_EQ(rl.size(), 9u);

    // New addresses from every thread: the bound and the halving hold as for one table. 9 entries
    // then 8000 distinct insertions, halving whenever 4096 are held, leave 3913.
    ts.clear();
    std::atomic<int> refused{0};
    std::atomic<size_t> largest{0};
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                refused += rl.check("n" + std::to_string(t) + "." + std::to_string(i), true, t0).limited;
                auto now_size = rl.size();
                for (auto seen = largest.load(); now_size > seen && !largest.compare_exchange_weak(seen, now_size);) {
                }
            }
        });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_LE(largest.load(), 4096u);
    EXPECT_EQ(rl.size(), 3913u);
}
// Signed calls of a known peer have windows of their own: the address's limit does not bound
// them, and they leave the address's count alone.
TEST(ApiRateLimiter, KnownPeersCountApartFromTheirAddress) {
    RateLimiter rl(60s);
    const std::string peer(64, 'a'), other(64, 'b');
    rl.set_known_peers({peer});
    auto t0 = Clock::now();
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(rl.check("127.0.0.1", true, t0).limited);
    EXPECT_TRUE(rl.check("127.0.0.1", true, t0).limited);
    for (uint32_t i = 0; i < RateLimiter::kPeerWriteLimit; ++i) {
        auto v = rl.check_peer(peer, true, t0 + 1s);
        ASSERT_TRUE(v && !v->limited) << i;
    }
    auto over = rl.check_peer(peer, true, t0 + 11s);
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->limited);
    EXPECT_EQ(over->retry_after, 50u);  // the peer's window opened with its first call
    // Reads have their own window, and an unknown peer has none: its address counts.
    for (uint32_t i = 0; i < RateLimiter::kPeerReadLimit; ++i) ASSERT_FALSE(rl.check_peer(peer, false, t0)->limited);
    EXPECT_TRUE(rl.check_peer(peer, false, t0)->limited);
    EXPECT_FALSE(rl.check_peer(other, true, t0).has_value());
    EXPECT_FALSE(rl.knows_peer(other));
    EXPECT_FALSE(rl.check_peer(peer, true, t0 + 61s)->limited);
}

// A refresh of the known peers keeps the counts of those that stay, and forgets the others.
TEST(ApiRateLimiter, RefreshKeepsTheWindowsOfPeersThatStay) {
    RateLimiter rl(60s);
    const std::string a(64, 'a'), b(64, 'b');
    rl.set_known_peers({a, b});
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < RateLimiter::kPeerWriteLimit; ++i) ASSERT_FALSE(rl.check_peer(a, true, t0)->limited);
    rl.set_known_peers({b, a});
    EXPECT_TRUE(rl.check_peer(a, true, t0)->limited);
    rl.set_known_peers({b});
    EXPECT_FALSE(rl.knows_peer(a));
    EXPECT_FALSE(rl.check_peer(a, true, t0).has_value());
    EXPECT_TRUE(rl.knows_peer(b));
}

// Piece reads of a transfer are counted by bytes in a budget of their own: a fetcher that spent
// the read window still gets its pieces, and one that reads far past any transfer's rate does not.
TEST(ApiRateLimiter, PieceReadsSpendABudgetOfBytes) {
    RateLimiter rl(60s);
    auto t0 = Clock::now();
    for (int i = 0; i < 600; ++i) ASSERT_FALSE(rl.check("10.0.0.1", false, t0).limited);
    EXPECT_TRUE(rl.check("10.0.0.1", false, t0).limited);
    // 256 GiB a minute, 4 MiB a piece: 65536 pieces pass.
    const std::string sender = "address 10.0.0.1";
    for (int i = 0; i < 65536; ++i) {
        ASSERT_FALSE(rl.check_piece(sender, t0 + 1s).limited) << i;
        rl.charge_piece(sender, 4 << 20, t0 + 1s);
    }
    auto over = rl.check_piece(sender, t0 + 20500ms);
    EXPECT_TRUE(over.limited);
    EXPECT_EQ(over.retry_after, 40u);  // the budget's window opened with the first piece, at 1 s
    // The read window is untouched by all that, and other senders have budgets of their own.
    EXPECT_TRUE(rl.check("10.0.0.1", false, t0 + 59s).limited);
    EXPECT_FALSE(rl.check_piece("address 10.0.0.2", t0 + 2s).limited);
    EXPECT_FALSE(rl.check_piece(sender, t0 + 61s).limited);
    // Small or failing piece reads still cost 1 MiB each: 262144 pass, then none.
    RateLimiter small(60s);
    for (int i = 0; i < 262144; ++i) {
        ASSERT_FALSE(small.check_piece("peer x", t0).limited) << i;
        small.charge_piece("peer x", i % 2 ? 0 : 1000, t0);
    }
    EXPECT_TRUE(small.check_piece("peer x", t0 + 59600ms).limited);
    EXPECT_EQ(small.check_piece("peer x", t0 + 59600ms).retry_after, 1u);
}

TEST(ApiRateLimiter, PieceReadsAreTheirPathsOnly) {
    const std::string id(64, 'c');
    const struct {
        std::string path;
        bool piece;
    } cases[] = {
        {"/api/blobs/" + id + "/pieces/0", true},
        {"/api/blobs/" + id + "/pieces/18446744073709551615", true},
        {"/api/blobs/" + std::string(64, 'F') + "/pieces/7", true},
        {"/api/blobs/" + id + "/pieces/", false},
        {"/api/blobs/" + id + "/pieces/1/", false},
        {"/api/blobs/" + id + "/pieces/1x", false},
        {"/api/blobs/" + id + "/pieces/123456789012345678901", false},
        {"/api/blobs/" + id + "/meta", false},
        {"/api/blobs/" + id, false},
        {"/api/blobs/" + id.substr(1) + "/pieces/1", false},
        {"/api/blobs/" + id + "g/pieces/1", false},
        {"/api/blobs/" + std::string(63, 'c') + "g/pieces/1", false},
        {"/api/blobs//pieces/1", false},
        {"/x/api/blobs/" + id + "/pieces/1", false},
        {"/api/blobs/" + id + "/pieces%2F1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(RateLimiter::is_piece_read(c.path), c.piece) << c.path;
}

// The senders' budgets are bounded like the address table: expired ones go first, then half.
TEST(ApiRateLimiter, PieceSendersStayBounded) {
    RateLimiter rl(60s);
    auto t0 = Clock::now();
    for (size_t i = 0; i < RateLimiter::kMaxEntries; ++i) rl.check_piece("s" + std::to_string(i), t0);
    EXPECT_EQ(rl.piece_senders(), 4096u);
    rl.check_piece("new", t0 + 1s);
    EXPECT_EQ(rl.piece_senders(), 2049u);
    for (size_t i = rl.piece_senders(); i < RateLimiter::kMaxEntries; ++i)
        rl.check_piece("t" + std::to_string(i), t0 + 2s);
    EXPECT_EQ(rl.piece_senders(), 4096u);
    rl.check_piece("last", t0 + 62s);  // every one began 60 s or more ago
    EXPECT_EQ(rl.piece_senders(), 1u);
}
#pragma GCC diagnostic pop
