// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "mw_jobs/worker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "mw_core/fs.hpp"
#include "offer_vectors.hpp"

using namespace mw_compute;
using namespace mw_compute::worker;
using mw_compute::offer::ComputeOffer;
using mw_core::PeerId;
using mw_core::time::UtcTime;
namespace fs = std::filesystem;

namespace {

// An id made of one repeated byte. The registries list their entries in id order, so n also gives
// a worker's place in that order, which several tests below rely on.
PeerId peer(uint8_t n) {
    PeerId::Bytes b{};
    b.fill(n);
    return PeerId(b);
}

// Holds the values that worker_entry writes as text, so registered and loaded offers can be
// compared. Fields not set here must default to what that text spells out, such as available true
// and a load of 0.
ComputeOffer offer_of(const PeerId& id, UtcTime expires) {
    ComputeOffer o;
    o.worker_id = id;
    o.cpu_cores = 4;
    o.ram_mb = 8192;
    o.disk_mb = 20000;
    o.max_concurrent_jobs = 2;
    o.expires_at = expires;
    o.signature.assign(64, 7);
    return o;
}

// Gives each test a folder of its own; the process id and test name in the path keep tests running
// at the same time apart.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("mw-worker-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // The stream is a temporary, so it is closed at the end of this statement and the text is in
    // the file before the next line reads it.
    void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    fs::path dir;
};

// This is 2023-11-14T22:13:20Z, the last_seen text in worker_entry; its expires_at is 3600 seconds
// later.
const UtcTime kNow{1700000000, 0};

// One worker as "workers.json" holds it: expires 1700003600, seen at 1700000000.
std::string worker_entry(const std::string& id_hex, const std::string& reputation, const std::string& tail) {
    // tail goes inside the worker's object, after last_seen, so it must be empty or start with a
    // comma. The 64 sevens repeat the filler signature of offer_of.
    std::string sig = "[";
    for (int i = 0; i < 64; ++i) sig += (i ? ",7" : "7");
    sig += "]";
    return "\"" + id_hex + R"(":{"offer":{"worker_id":")" + id_hex +
           R"(","cpu_cores":4,"ram_mb":8192,"disk_mb":20000,"has_gpu":false,"hourly_rate_sats":0,)"
           R"("accepted_chains":[],"wallet_addresses":{},"max_concurrent_jobs":2,"current_load":0,"available":true,)"
           R"("completed_jobs":0,"expires_at":"2023-11-14T23:13:20Z","signature":)" +
           sig + R"(},"reputation":)" + reputation + R"(,"last_seen":"2023-11-14T22:13:20Z")" + tail + "}";
}
constexpr const char* kFreshReputation =
    R"({"total_jobs":0,"successful_jobs":0,"failed_jobs":0,"disputed_jobs":0,"ghosted_jobs":0,)"
    R"("avg_execution_time_ratio":1.0,"score":0.5})";

}  // namespace

using WorkerRegistryFile = TempDir;

// The file is compared as a string, so field order, number format and the absence of spaces are
// fixed here along with the data.
TEST_F(WorkerRegistryFile, WritesCompactJsonAndReadsItBack) {
    WorkerRegistry reg;
    reg.register_with_proof(offer_of(peer(0xaa), {kNow.secs + 3600, 0}), 17, kNow);
    const auto path = dir / "sub" / "workers.json";
    ASSERT_TRUE(reg.save(path));

    const std::string id = peer(0xaa).to_string();
    EXPECT_EQ(*mw_core::fs::read_file(path),
              "{\"workers\":{" + worker_entry(id, kFreshReputation, R"(,"pow_bits":17)") + "}}");
    EXPECT_EQ(WorkerRegistry::load(path), reg);

    // Outcomes and a second worker survive the trip too.
    reg.register_with_proof(*ComputeOffer::from_message_with_bits(offer_vectors::offer_a17(), 16, kNow), 17, kNow);
    // A ghosted job counts towards total_jobs, so these two calls give the 2 checked below.
    reg.record_success(peer(0xaa));
    reg.record_ghost(peer(0xaa));
    ASSERT_TRUE(reg.save(path));
    auto back = WorkerRegistry::load(path);
    EXPECT_EQ(back, reg);
    ASSERT_EQ(back.entries().size(), 2u);
    EXPECT_EQ(back.get(peer(0xaa))->reputation.total_jobs, 2u);
}

TEST_F(WorkerRegistryFile, RewritesTheFileWholeByRename) {
    const auto path = dir / "workers.json";
    // Far longer than the new file, so old bytes left behind the new JSON would make the load
    // below come out empty.
    write(path, std::string(100000, 'x'));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    WorkerRegistry reg;
    reg.register_with_proof(offer_of(peer(1), {kNow.secs + 3600, 0}), 16, kNow);
    ASSERT_TRUE(reg.save(path));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The inode changes when a new file is renamed over the old one and stays when the old one is
    // written in place. With a rename, a reader sees either the old file or the new one, each
    // whole.
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file took the old one's place";
    EXPECT_EQ(WorkerRegistry::load(path), reg);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A folder that cannot be made fails and leaves the registry as it was.
    write(dir / "plain", "file");
    // "plain" is a regular file, so no folder of that name can be made, and save must report this
    // by returning false.
    EXPECT_FALSE(reg.save(dir / "plain" / "workers.json"));
}

TEST_F(WorkerRegistryFile, AnythingUnreadableLoadsEmpty) {
    const std::string id = peer(3).to_string();
    const std::string good = "{\"workers\":{" + worker_entry(id, kFreshReputation, "") + "}}";
    const auto path = dir / "workers.json";
    // The undamaged text is loaded first; without this the cases below could come out empty merely
    // because the base text was wrong.
    write(path, good);
    auto loaded = WorkerRegistry::load(path);
    ASSERT_EQ(loaded.entries().size(), 1u);
    EXPECT_EQ(loaded.get(peer(3))->pow_bits, 16) << "a missing pow_bits reads as 16";

    // One bad entry discards the whole file, not just that worker. The third text names a worker
    // twice, the fourth has a pow_bits of 300, too large for 8 bits, and the fifth lacks most of
    // the reputation's fields.
    const std::string damaged[] = {
        good.substr(0, good.size() - 1),  // syntax error
        good + "{}",                      // text after the document
        "{\"workers\":{" + worker_entry(id, kFreshReputation, "") + "," + worker_entry(id, kFreshReputation, "") + "}}",
        "{\"workers\":{" + worker_entry(id, kFreshReputation, R"(,"pow_bits":300)") + "}}",
        "{\"workers\":{" + worker_entry(id, R"({"total_jobs":0})", "") + "}}",
        R"({"submitters":{}})",
        "[]",
    };
    for (const auto& text : damaged) {
        write(path, text);
        EXPECT_TRUE(WorkerRegistry::load(path).entries().empty()) << text;
    }
    EXPECT_TRUE(WorkerRegistry::load(dir / "missing.json").entries().empty());

    // "ghosted_jobs" may be absent.
    write(path, "{\"workers\":{" +
                    worker_entry(id,
                                 R"({"total_jobs":2,"successful_jobs":1,"failed_jobs":1,"disputed_jobs":0,)"
                                 R"("avg_execution_time_ratio":1.25,"score":0.6})",
                                 "") +
                    "}}");
    // The registry is a temporary that ends with this statement, so the reputation has to be
    // copied out and not held by reference.
    auto rep = WorkerRegistry::load(path).get(peer(3))->reputation;
    EXPECT_EQ(rep, (ReputationScore{2, 1, 1, 0, 0, 1.25, 0.6}));
}

TEST(WorkerRegistry, ScoresFollowTheOutcomes) {
    struct Case {
        const char* outcomes;  // s(uccess) f(ailure) d(ispute) g(host)
        double score;
    };
    // The expected scores fit this sum: 0.8 per success minus 0.5 per dispute, divided by the
    // total, plus 0.2, and never below 0. For "sf" that is 0.8 / 2 + 0.2 = 0.6, for "ssd" 1.1 / 3
    // + 0.2, about 0.567, and for "d" -0.3, raised to 0. A single ghosted job also gives 0, and a
    // worker with no outcomes has 0.5.
    const Case cases[] = {{"", 0.5}, {"s", 1.0}, {"f", 0.2}, {"sf", 0.6}, {"g", 0.0}, {"d", 0.0}, {"ssd", (1.6 - 0.5) / 3 + 0.2}};
    for (const auto& c : cases) {
        WorkerRegistry reg;
        reg.register_with_proof(offer_of(peer(1), {kNow.secs + 3600, 0}), 16, kNow);
        for (const char* p = c.outcomes; *p; ++p) {
            if (*p == 's') reg.record_success(peer(1));
            if (*p == 'f') reg.record_failure(peer(1));
            if (*p == 'd') reg.record_dispute(peer(1));
            if (*p == 'g') reg.record_ghost(peer(1));
        }
        const auto& rep = reg.get(peer(1))->reputation;
        EXPECT_NEAR(rep.score, c.score, 1e-12) << c.outcomes;
        EXPECT_EQ(rep.total_jobs, std::strlen(c.outcomes));
        EXPECT_EQ(rep.avg_execution_time_ratio, 1.0);
    }
    // Outcomes of unknown workers change nothing.
    WorkerRegistry reg;
    reg.record_success(peer(9));
    EXPECT_TRUE(reg.entries().empty());
}

TEST(WorkerRegistry, ANewOfferKeepsTheReputation) {
    WorkerRegistry reg;
    reg.register_with_proof(offer_of(peer(1), {kNow.secs + 3600, 0}), 16, kNow);
    reg.record_success(peer(1));
    auto newer = offer_of(peer(1), {kNow.secs + 7200, 0});
    newer.cpu_cores = 32;
    // Registering a known worker again replaces its offer, proof bits and last_seen but must keep
    // the reputation, or a new offer would be enough to wipe out a bad record.
    reg.register_with_proof(newer, 20, {kNow.secs + 10, 0});
    const auto* w = reg.get(peer(1));
    EXPECT_EQ(w->offer, newer);
    EXPECT_EQ(w->pow_bits, 20);
    EXPECT_EQ(w->last_seen, (UtcTime{kNow.secs + 10, 0}));
    EXPECT_EQ(w->reputation.successful_jobs, 1u);
}

TEST(WorkerRegistry, RetainPowNeverGoesBelowSixteen) {
    // retain_pow drops entries, so each row needs a fresh registry. A worker's id byte equals its
    // bits, so entries() lists them by rising bits and survivors can be compared as a plain list.
    auto make = [] {
        WorkerRegistry reg;
        for (uint8_t bits : {8, 15, 16, 19, 20, 255}) reg.register_with_proof(offer_of(peer(bits), {kNow.secs, 0}), bits, kNow);
        return reg;
    };
    auto survivors = [](const WorkerRegistry& reg) {
        std::vector<int> out;
        for (const auto& [id, w] : reg.entries()) out.push_back(w.pow_bits);
        return out;
    };
    // A minimum of 0 or 8 acts as 16, so the workers with 8 and 15 bits go in those rows too. With
    // 20, the one with 19 goes and the one with exactly 20 stays.
    for (auto [min, left] : std::vector<std::pair<uint8_t, std::vector<int>>>{
             {0, {16, 19, 20, 255}}, {8, {16, 19, 20, 255}}, {20, {20, 255}}}) {
        auto reg = make();
        reg.retain_pow(min);
        // Without the cast the uint8_t would be printed as a character.
        EXPECT_EQ(survivors(reg), left) << int(min);
    }
}

TEST(WorkerRegistry, ExpiryAndAvailability) {
    WorkerRegistry reg;
    const UtcTime earlier{kNow.secs - 1, 999999999};
    reg.register_with_proof(offer_of(peer(1), kNow), 16, kNow);     // expires exactly now
    reg.register_with_proof(offer_of(peer(2), earlier), 16, kNow);  // a moment before
    reg.register_with_proof(offer_of(peer(3), earlier), 16, kNow);  // expired, but with history
    // One recorded outcome is enough to keep an expired worker through prune_expired, so its
    // reputation is not forgotten.
    reg.record_failure(peer(3));
    auto busy = offer_of(peer(4), {kNow.secs + 60, 0});
    busy.available = false;
    reg.register_with_proof(busy, 16, kNow);

    auto ids = [](const std::vector<const WorkerInfo*>& ws) {
        std::vector<PeerId> out;
        for (const auto* w : ws) out.push_back(w->offer.worker_id);
        return out;
    };
    // An offer still holds at the very moment it expires, so peer 1 counts. Peers 2 and 3 are past
    // theirs, and peer 4 says it is not available.
    EXPECT_EQ(ids(reg.available(kNow)), std::vector<PeerId>{peer(1)});

    reg.prune_expired(kNow);
    std::vector<PeerId> left;
    for (const auto& [id, w] : reg.entries()) left.push_back(id);
    // Only peer 2 goes, being expired and without history. Availability plays no part in pruning,
    // so the busy peer 4 stays.
    EXPECT_EQ(left, (std::vector<PeerId>{peer(1), peer(3), peer(4)}));
}

TEST_F(WorkerRegistryFile, FindMatchingFiltersAndRanks) {
    // Scores set through the file: 0.15 exactly is still matched, anything below is not.
    auto rep = [](const char* score) {
        // load keeps the score as written and does not work it out again from the counts; that is
        // what lets this test place workers just above and below the limit.
        return std::string(R"({"total_jobs":8,"successful_jobs":0,"failed_jobs":0,"disputed_jobs":0,"ghosted_jobs":0,)"
                           R"("avg_execution_time_ratio":1.0,"score":)") +
               score + "}";
    };
    std::string workers;
    const std::pair<uint8_t, const char*> scored[] = {{1, "0.15"}, {2, "0.149"}, {3, "0.9"}, {4, "0.15"}, {5, "0.9"}};
    for (auto [n, score] : scored) workers += (workers.empty() ? "" : ",") + worker_entry(peer(n).to_string(), rep(score), "");
    write(dir / "workers.json", "{\"workers\":{" + workers + "}}");
    auto reg = WorkerRegistry::load(dir / "workers.json");
    ASSERT_EQ(reg.entries().size(), 5u);

    const UtcTime at{1700000000, 0};
    auto ids = [&](const job::JobRequirements& req) {
        std::vector<int> out;
        for (const auto* w : reg.find_matching(req, at)) out.push_back(w->offer.worker_id.bytes()[0]);
        return out;
    };
    EXPECT_EQ(ids({}), (std::vector<int>{3, 5, 1, 4})) << "best first, equal scores in map order";
    // Asking for exactly what is offered still matches; one core or one megabyte more, as in the
    // next lines, does not.
    EXPECT_EQ(ids({.ram_mb = 8192, .disk_mb = 20000, .cpu_cores = 4}), (std::vector<int>{3, 5, 1, 4}));
    EXPECT_TRUE(ids({.cpu_cores = 5}).empty());
    EXPECT_TRUE(ids({.ram_mb = 8193}).empty());
    EXPECT_TRUE(ids({.disk_mb = 20001}).empty());
    EXPECT_TRUE(ids({.gpu = true}).empty());
    EXPECT_EQ(ids({.network = true}), (std::vector<int>{3, 5, 1, 4})) << "network access is not tested here";
    EXPECT_TRUE(reg.find_matching({}, {1700003601, 0}).empty()) << "expired offers";

    // A worker at its job limit is left out.
    auto full = reg.get(peer(3))->offer;
    // Equal to max_concurrent_jobs. Registering again keeps the score of 0.9, so peer 3 drops out
    // because of its load and not its score.
    full.current_load = 2;
    reg.register_with_proof(full, 16, at);
    EXPECT_EQ(ids({}), (std::vector<int>{5, 1, 4}));
}

using SubmitterRegistryFile = TempDir;

TEST_F(SubmitterRegistryFile, ScoresAndFile) {
    SubmitterRegistry reg;
    EXPECT_TRUE(reg.is_allowed(peer(1))) << "unknown submitters are allowed";
    EXPECT_EQ(reg.record_junk(peer(1)), 0.0);
    EXPECT_FALSE(reg.is_allowed(peer(1)));
    EXPECT_EQ(reg.record_runnable(peer(2)), 1.0);
    reg.record_submitted(peer(2));
    reg.record_submitted(peer(3));
    // The fields are submitted, runnable, junk and score. Submitting alone leaves the score at
    // 0.5; only the runnable and junk verdicts move it.
    EXPECT_EQ(reg.entries().at(peer(3)), (SubmitterScore{1, 0, 0, 0.5}));
    EXPECT_EQ(reg.entries().at(peer(2)), (SubmitterScore{1, 1, 0, 1.0}));
    // One runnable and one junk: 0.45 - 0.3 + 0.15 = 0.3.
    EXPECT_NEAR(reg.record_junk(peer(2)), 0.3, 1e-12);

    const auto path = dir / "submitters.json";
    ASSERT_TRUE(reg.save(path));
    EXPECT_EQ(SubmitterRegistry::load(path), reg);
    auto text = *mw_core::fs::read_file(path);
    EXPECT_TRUE(text.starts_with("{\"submitters\":{\"" + peer(1).to_string() +
                                 R"(":{"submitted":0,"runnable":0,"junk":1,"score":0.0},)"))
        << text;

    // Exactly 0.2 is allowed.
    write(path, "{\"submitters\":{\"" + peer(5).to_string() + R"(":{"submitted":3,"runnable":1,"junk":1,"score":0.2}}})");
    auto loaded = SubmitterRegistry::load(path);
    EXPECT_TRUE(loaded.is_allowed(peer(5)));
    // "zz" is no peer id, and as with workers one bad entry makes the whole file load empty.
    write(path, R"({"submitters":{"zz":{}}})");
    EXPECT_TRUE(SubmitterRegistry::load(path).entries().empty());
}

// The registries say whom this node trusts and how much: the daemon's user alone reads them, also
// where an older file stood with wider bits.
TEST_F(WorkerRegistryFile, BothRegistriesAreOwnerOnly) {
    SubmitterRegistry subs;
    subs.record_submitted(peer(1));
    WorkerRegistry workers;
    workers.register_with_proof(offer_of(peer(2), {kNow.secs + 3600, 0}), 16, kNow);
    const auto sub_path = dir / "submitters.json", work_path = dir / "new" / "workers.json";
    write(sub_path, "{}");
    // Sets the wider mode whatever the umask is. A save that carried over the old file's mode
    // would then fail the check below.
    ASSERT_EQ(::chmod(sub_path.c_str(), 0644), 0);
    ASSERT_TRUE(subs.save(sub_path));
    ASSERT_TRUE(workers.save(work_path));
    for (const auto& p : {sub_path, work_path}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
    }
}

using RegistryDamage = TempDir;

// A damaged registry is moved aside byte for byte before the empty one is saved over it.
TEST_F(RegistryDamage, DamagedFilesAreKeptAside) {
    const auto workers = dir / "workers.json";
    const auto submitters = dir / "submitters.json";
    // Two kinds of damage: this text breaks off and is no JSON, while the next is valid JSON with
    // a key that is no peer id.
    write(workers, "{\"workers\":{");
    write(submitters, R"({"submitters":{"zz":{}}})");
    EXPECT_TRUE(WorkerRegistry::load(workers).entries().empty());
    auto subs = SubmitterRegistry::load(submitters);
    EXPECT_TRUE(subs.entries().empty());
    subs.record_submitted(peer(1));
    // These saves put new files under the old names, so damaged content not yet moved away would
    // be lost here.
    ASSERT_TRUE(subs.save(submitters));
    ASSERT_TRUE(WorkerRegistry{}.save(workers));

    std::map<std::string, std::string> aside;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        // The map is keyed by the name before ".damaged-"; what follows is not checked. The
        // content is read whole for the comparison below.
        if (name.find(".damaged-") != std::string::npos) aside[name.substr(0, name.find(".damaged-"))] = *mw_core::fs::read_file(e.path());
    }
    EXPECT_EQ(aside, (std::map<std::string, std::string>{{"submitters.json", R"({"submitters":{"zz":{}}})"},
                                                         {"workers.json", "{\"workers\":{"}}));
    EXPECT_EQ(SubmitterRegistry::load(submitters), subs);

    // A missing file is no damage: nothing is made.
    const auto empty_dir = dir / "fresh";
    // load must tell a missing file from a damaged one, or a first start in a new folder would
    // leave a file behind.
    fs::create_directory(empty_dir);
    EXPECT_TRUE(WorkerRegistry::load(empty_dir / "workers.json").entries().empty());
    EXPECT_TRUE(fs::is_empty(empty_dir));
}
#pragma GCC diagnostic pop
