// The waits after failed dials: how they grow, end, start over and give way when the table is full.
#include <gtest/gtest.h>

#include "mw_p2p/dial_backoff.hpp"

using namespace mw_p2p;
using namespace std::chrono_literals;
using Clock = DialBackoff::Clock;

namespace {

// One step of a case: at `at` (seconds from the start) the key fails, succeeds or is asked about.
struct BackoffStep {
    enum Kind { Fail, Succeed, Ask } kind;
    int at;
    // For Ask: whether the key is held, and when its wait ends (seconds from the start).
    bool held = false;
    int until = 0;
};

}  // namespace

TEST(DialBackoff, WaitsDoubleFromTheFirstUpToTheMost) {
    const BackoffSettings s{10s, 60s, 16};
    struct Case {
        const char* name;
        std::vector<BackoffStep> steps;
    };
    const Case cases[] = {
        {"never failed", {{BackoffStep::Ask, 0, false}}},
        {"one failure holds it for the first wait", {{BackoffStep::Fail, 0}, {BackoffStep::Ask, 5, true, 10}, {BackoffStep::Ask, 10, false}}},
        {"the wait doubles with each failure in a row",
         {{BackoffStep::Fail, 0}, {BackoffStep::Fail, 10}, {BackoffStep::Ask, 29, true, 30}, {BackoffStep::Fail, 30}, {BackoffStep::Ask, 69, true, 70}}},
        {"and stops at the most",
         {{BackoffStep::Fail, 0}, {BackoffStep::Fail, 10}, {BackoffStep::Fail, 30}, {BackoffStep::Fail, 70}, {BackoffStep::Ask, 71, true, 130},
          {BackoffStep::Fail, 130}, {BackoffStep::Ask, 131, true, 190}}},
        {"a success forgets the failures",
         {{BackoffStep::Fail, 0}, {BackoffStep::Fail, 10}, {BackoffStep::Succeed, 31}, {BackoffStep::Ask, 31, false}, {BackoffStep::Fail, 40},
          {BackoffStep::Ask, 41, true, 50}}},
        {"quiet for longer than the most starts over",
         {{BackoffStep::Fail, 0}, {BackoffStep::Fail, 10}, {BackoffStep::Fail, 30}, {BackoffStep::Fail, 200}, {BackoffStep::Ask, 201, true, 210}}},
    };
    for (const auto& c : cases) {
        DialBackoff b(s);
        const auto t0 = Clock::now();
        for (const auto& st : c.steps) {
            const auto at = t0 + std::chrono::seconds(st.at);
            if (st.kind == BackoffStep::Fail) {
                b.failed("/ip4/10.0.0.1/tcp/4001", at);
            } else if (st.kind == BackoffStep::Succeed) {
                b.succeeded("/ip4/10.0.0.1/tcp/4001");
            } else {
                auto until = b.held_until("/ip4/10.0.0.1/tcp/4001", at);
                EXPECT_EQ(until.has_value(), st.held) << c.name << " at " << st.at;
                if (until && st.held) {
                    EXPECT_EQ(*until, t0 + std::chrono::seconds(st.until)) << c.name << " at " << st.at;
                }
            }
        }
    }
}

TEST(DialBackoff, KeysWaitApartAndTheTableStaysBounded) {
    DialBackoff b(BackoffSettings{10s, 60s, 4});
    const auto t0 = Clock::now();
    b.failed("a", t0);
    EXPECT_TRUE(b.held_until("a", t0 + 1s));
    EXPECT_FALSE(b.held_until("b", t0 + 1s));  // another key is not held by a's failure
    b.failed("b", t0 + 1s);
    b.failed("c", t0 + 2s);
    b.failed("d", t0 + 3s);
    EXPECT_EQ(b.size(), 4u);
    // Full: the key whose wait ends first gives way, the others keep theirs.
    b.failed("e", t0 + 4s);
    EXPECT_EQ(b.size(), 4u);
    EXPECT_FALSE(b.held_until("a", t0 + 5s));
    EXPECT_TRUE(b.held_until("b", t0 + 5s));
    EXPECT_TRUE(b.held_until("e", t0 + 5s));
    // Keys that waited out their time long ago go first, all of them.
    const auto later = t0 + 200s;
    b.failed("f", later);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_TRUE(b.held_until("f", later + 1s));
}

TEST(DialBackoff, AKeyRuledOutWaitsTheMostEachTime) {
    const BackoffSettings s{10s, 60s, 16};
    DialBackoff b(s);
    const auto t0 = Clock::now();
    const std::string key = "/ip4/10.0.0.1/tcp/4001/p2p/12D3KooWold";
    b.ruled_out(key, t0);
    EXPECT_EQ(b.held_until(key, t0 + 59s), t0 + 60s);
    EXPECT_FALSE(b.held_until(key, t0 + 60s));
    // A failure after the wait does not start over at the first wait.
    b.failed(key, t0 + 61s);
    EXPECT_EQ(b.held_until(key, t0 + 62s), t0 + 121s);
    // Other keys are untouched.
    b.failed("/ip4/10.0.0.1/tcp/4001", t0);
    EXPECT_EQ(b.held_until("/ip4/10.0.0.1/tcp/4001", t0 + 1s), t0 + 10s);
}
