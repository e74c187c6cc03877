/*
 * Checks the credit ledger in memory and on disk: rounding of job time, the spend and serve
 * decisions, booking by job id, and the saved JSON. The tests share no ledger, so none depends on
 * bookings made by another. The file tests work in temporary folders and look at the folder
 * listing as well as the contents, so a leftover temporary or a lost damaged file shows up. One
 * JSON constant is the expected text both for to_json and for the file that save writes.
 */
#include "mw_pay/credit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <algorithm>
#include <limits>
#include <set>

#include "../../mw-core/tests/test_env.hpp"
#include "mw_core/fs.hpp"

using mw_compute::credit::compute_units;
using mw_compute::credit::CreditEntry;
using mw_compute::credit::CreditLedger;
using mw_core::PeerId;

namespace {

// The edge table below also uses this value as a marker for "no allowance is refused", so it
// cannot stand there for a real refused allowance.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Fills the whole id with one byte, so 0x11 reads as 11…11 in hex and matches the keys in kFile.
// Two calls with the same byte give equal ids.
PeerId ledger_peer(uint8_t b) {
    PeerId::Bytes bytes{};
    bytes.fill(b);
    return PeerId(bytes);
}

// The stream is a temporary, so the file is flushed and closed before the function returns and a
// load right after it sees the full text. Binary mode keeps the bytes unchanged for the later byte
// comparison.
void write_text(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Directory iteration has no fixed order; sorting makes the result comparable with a literal list.
std::vector<std::string> ledger_names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Written by Python: json.dumps({...}, separators=(',', ':')) with the two peers 11…11 and ab…ab.
constexpr std::string_view kFile =
    R"({"entries":{"1111111111111111111111111111111111111111111111111111111111111111":{"given_secs":100,"taken_secs":40},)"
    R"("abababababababababababababababababababababababababababababababab":{"given_secs":0,"taken_secs":18446744073709551615}},)"
    R"("paid":[["job-1","abababababababababababababababababababababababababababababababab"]]})";

}  // namespace

TEST(ComputeUnits, RoundsUpToWholeSecondsAndNeverBelowOne) {
    // The last case guards the rounding against overflow: kMax + 999 would wrap to 998 and give 0
    // seconds. kMax ends in 615, so the division leaves a remainder and the result is one more
    // than the quotient.
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {60000, 60},
                                                   {kMax, kMax / 1000 + 1}};
    for (auto [ms, secs] : cases) EXPECT_EQ(compute_units(ms), secs) << ms;
}

TEST(CreditLedger, EmptyLedgerLetsEveryoneSpendAndBeServed) {
    CreditLedger l;
    EXPECT_EQ(l.own_deficit(), 0u);
    // A deficit equal to the allowance is still accepted, which is why an allowance of 0 is enough
    // for a new node.
    EXPECT_TRUE(l.may_spend(0));
    EXPECT_TRUE(l.worker_should_serve(ledger_peer(9), 0));
    EXPECT_EQ(l.totals(), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_TRUE(l.peers().empty());
}

TEST(CreditLedger, SpendingAndServingRulesAtTheirEdges) {
    // Given 100 and taken 40 means the peer owes 60: serving is refused at an allowance of 59 and
    // accepted at 60, while the own deficit stays at 0 instead of going negative. Given 10 and
    // taken 70 is the mirror image, with the limit on spending.
    struct Case {
        uint64_t given, taken;
        uint64_t deficit;
        uint64_t spend_no, spend_yes;  // allowances: the largest refused, the smallest allowed
        uint64_t serve_no, serve_yes;
    };
    // serve_no == kMax: no allowance is refused.
    const Case cases[] = {
        {100, 40, 0, kMax, 0, 59, 60},
        {10, 70, 60, 59, 60, kMax, 0},
        {5, 5, 0, kMax, 0, kMax, 0},
    };
    for (const auto& c : cases) {
        CreditLedger l;
        l.record_given(ledger_peer(1), c.given);
        l.record_taken(ledger_peer(1), c.taken);
        EXPECT_EQ(l.own_deficit(), c.deficit) << c.given << "/" << c.taken;
        // The marker applies to spending too: a deficit of 0 fits the smallest allowance, which
        // leaves no refusal to check.
        if (c.spend_no != kMax) {
            EXPECT_FALSE(l.may_spend(c.spend_no));
        }
        EXPECT_TRUE(l.may_spend(c.spend_yes));
        if (c.serve_no != kMax) {
            EXPECT_FALSE(l.worker_should_serve(ledger_peer(1), c.serve_no));
        }
        EXPECT_TRUE(l.worker_should_serve(ledger_peer(1), c.serve_yes));
        EXPECT_TRUE(l.worker_should_serve(ledger_peer(2), 0)) << "a peer without an entry is served";
    }
}

// Credit with one peer offsets debt to others: 50 + 50 taken less 30 given is 70. Adding up the
// deficits of single peers would give 100, since peer 3 has none.
TEST(CreditLedger, DeficitSumsOverAllPeers) {
    CreditLedger l;
    l.record_taken(ledger_peer(1), 50);
    l.record_taken(ledger_peer(2), 50);
    l.record_given(ledger_peer(3), 30);
    EXPECT_EQ(l.own_deficit(), 70u);
    EXPECT_EQ(l.totals(), (std::pair<uint64_t, uint64_t>{30, 100}));
    EXPECT_EQ(l.peers().size(), 3u);
}

TEST(CreditLedger, BookingSaturatesInsteadOfWrapping) {
    CreditLedger l;
    l.record_given(ledger_peer(1), kMax);
    l.record_given(ledger_peer(1), 1);
    l.record_given(ledger_peer(2), kMax - 1);
    l.record_taken(ledger_peer(1), kMax);
    l.record_taken(ledger_peer(1), kMax);
    // Peer 1 was booked first and also has the lower id, so it is at index 0.
    EXPECT_EQ(l.peers()[0].second, (CreditEntry{kMax, kMax}));
    // Peer 1 holds kMax and peer 2 holds kMax - 1. A wrapped sum would be kMax - 2, and the
    // deficit checked next would come out as 2 instead of 0.
    EXPECT_EQ(l.totals().first, kMax) << "the sum saturates too";
    EXPECT_EQ(l.own_deficit(), 0u);
}

TEST(CreditLedger, BooksAJobOnceAndNeverTakenWhenPaid) {
    CreditLedger l;
    EXPECT_TRUE(l.book_given("job-1", ledger_peer(1), 30));
    EXPECT_FALSE(l.book_given("job-1", ledger_peer(1), 30)) << "the same result twice";
    EXPECT_TRUE(l.book_given("job-2", ledger_peer(1), 5));
    EXPECT_TRUE(l.book_taken("job-1", ledger_peer(1), 7)) << "the other side of the same job id is another booking";
    EXPECT_FALSE(l.book_taken("job-1", ledger_peer(1), 7));

    // Marking the same job and peer twice must leave one record, as the size check shows.
    l.mark_paid("job-3", ledger_peer(2));
    l.mark_paid("job-3", ledger_peer(2));
    EXPECT_EQ(l.paid().size(), 1u);
    EXPECT_TRUE(l.paid_for("job-3", ledger_peer(2)));
    EXPECT_FALSE(l.paid_for("job-3", ledger_peer(1)));
    EXPECT_FALSE(l.book_taken("job-3", ledger_peer(2), 100)) << "paid with money";
    EXPECT_TRUE(l.book_taken("job-3", ledger_peer(1), 100)) << "another worker of the same job was not paid";

    // Neither mark_paid nor the refused booking creates an entry for peer 2. Peer 1 ends with 30 +
    // 5 = 35 given and 7 + 100 = 107 taken, so the refused repeats added nothing.
    ASSERT_EQ(l.peers().size(), 1u);
    EXPECT_EQ(l.peers()[0].second, (CreditEntry{35, 107}));
}

TEST(CreditLedger, FileHasTheDeclaredFormAndReadsBack) {
    CreditLedger l;
    l.record_given(ledger_peer(0x11), 100);
    l.record_taken(ledger_peer(0x11), 40);
    l.record_taken(ledger_peer(0xab), kMax);
    l.record_given(ledger_peer(0xab), 0);
    l.mark_paid("job-1", ledger_peer(0xab));
    EXPECT_EQ(l.to_json(), kFile);

    mw_test::TempDir dir;
    const auto path = dir.path() / "not" / "yet" / "mutual_credit.json";
    ASSERT_TRUE(l.save(path)) << "missing folders are made";
    EXPECT_EQ(*mw_core::fs::read_file(path), kFile);
    EXPECT_EQ(ledger_names_in(path.parent_path()), (std::vector<std::string>{"mutual_credit.json"})) << "no temporary left";
    // The kMax count has to survive exactly; reading it through a double would round it up to
    // 2^64.
    EXPECT_EQ(CreditLedger::load(path), l);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits but keeps the set-id and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "what this node owes and is owed is the daemon user's alone";

    // Upper-case hex and unknown keys are read; a count with an exponent-free integer only.
    auto loose = CreditLedger::from_json(
        R"({"paid":[],"extra":1,"entries":{"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB":{"taken_secs":3,"given_secs":2,"note":"x"}}})");
    ASSERT_TRUE(loose) << loose.error();
    // The text has taken_secs before given_secs, so reading by position would yield {3, 2}.
    EXPECT_EQ(loose->peers()[0], (std::pair{ledger_peer(0xab), CreditEntry{2, 3}}));
}

// A missing file is a normal first start, not damage, so no file is set aside for it.
TEST(CreditLedger, MissingFileLoadsEmptyAndLeavesNothingBehind) {
    mw_test::TempDir dir;
    EXPECT_EQ(CreditLedger::load(dir.path() / "mutual_credit.json"), CreditLedger{});
    EXPECT_TRUE(ledger_names_in(dir.path()).empty());
}

TEST(CreditLedger, DamagedFileIsKeptAsideNotOverwritten) {
    // Sixty-four hex digits form a well-shaped peer id, so the cases that use it must fail on what
    // follows the id.
    const std::string peer_hex(64, 'a');
    const std::string cases[] = {
        R"({"entries":{}})",
        R"({"paid":[]})",
        "{\"entries\":{},\"paid\":[]",
        "{\"entries\":{},\"paid\":[]} x",
        R"({"entries":{")" + peer_hex + R"(":{"given_secs":-1,"taken_secs":0}},"paid":[]})",
        R"({"entries":{")" + peer_hex + R"(":{"given_secs":1.5,"taken_secs":0}},"paid":[]})",
        R"({"entries":{")" + peer_hex + R"(":{"given_secs":1}},"paid":[]})",
        R"({"entries":{"abc":{"given_secs":1,"taken_secs":0}},"paid":[]})",
        R"({"entries":{},"paid":[["job","abc"]]})",
        R"({"entries":{},"paid":[["job"]]})",
        R"({"entries":{},"paid":[["job",")" + peer_hex + R"(",1]]})",
        R"({"entries":{},"entries":{},"paid":[]})",
        "[]",
        "",
    };
    for (const auto& text : cases) {
        // A new folder per case keeps the name counts below independent of earlier cases.
        mw_test::TempDir dir;
        const auto path = dir.path() / "mutual_credit.json";
        write_text(path, text);
        auto l = CreditLedger::load(path);
        EXPECT_EQ(l, CreditLedger{}) << text;
        auto names = ledger_names_in(dir.path());
        ASSERT_EQ(names.size(), 1u) << text;
        // The rest of the name is left open here, so the kept file is found through the listing.
        EXPECT_TRUE(names[0].starts_with("mutual_credit.json.damaged-")) << names[0];
        EXPECT_EQ(*mw_core::fs::read_file(dir.path() / names[0]), text) << "kept byte for byte";

        // The next save writes a new file beside the kept one.
        l.record_given(ledger_peer(1), 1);
        ASSERT_TRUE(l.save(path));
        EXPECT_EQ(ledger_names_in(dir.path()).size(), 2u);
        EXPECT_EQ(*mw_core::fs::read_file(dir.path() / names[0]), text);
    }
}

// The loads follow closely on each other, so a suffix built from coarse time alone could repeat
// and let the second file replace the first.
TEST(CreditLedger, SecondDamagedFileGetsItsOwnName) {
    mw_test::TempDir dir;
    const auto path = dir.path() / "mutual_credit.json";
    write_text(path, "first");
    (void)CreditLedger::load(path);
    write_text(path, "second");
    (void)CreditLedger::load(path);
    auto names = ledger_names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    // A set, because the sorted names need not tell which file was kept first.
    std::set<std::string> contents;
    for (const auto& n : names) contents.insert(*mw_core::fs::read_file(dir.path() / n));
    EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}
