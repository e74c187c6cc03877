// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "mw_jobs/job.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "record_test_util.hpp"
#include "store_fixture.hpp"

using namespace mw_compute::job;
using namespace jobs_test;
using mw_test::hexed;
using mw_test::key_a;
using mw_test::key_b;

namespace {

// From tests/vectors/job_vectors.js (Node's own SHA-256 and Ed25519).
constexpr const char* kJobDigest = "394e287af5f0099db79ff799168a235552e349078bfafa04292fb431357192cb";
// The signature can be compared byte for byte because Ed25519 is deterministic: the same key and
// payload always give the same 64 bytes.
constexpr const char* kJobSig =
    "95e1217e24a30190688faa33d9f8df5c1293ac168bdf9b84147e9a5d2d48a49d06be83b6eb00d26ca7a0a7b8bebb8deaeeefbde27ea9df5a6"
    "997375c925bb90a";
// Digest of the same job with 5 payment units, the one member that differs from the vector above.
constexpr const char* kJobUnits5Digest = "81e380285daac612bf9a597fd832244fe0eacdfd14e71d0d6b855ee3ba590afe";
constexpr const char* kJobUnits5Sig =
    "aaca79b1d0bdec61ef37f7342131250024bc6e73fe4c7d579a94fa3f8e62b559e00e3173e75053f346bfcda5f74eacac2e529da796df9b3552"
    "a695c33bde3b0a";

// The configuration is covered by the signature, so a change to any value that enters the payload
// also makes the fixed digests above stale.
JobConfig build_config() {
    JobConfig c;
    c.name = "build";
    c.steps = {JobStep{.name = "make", .run = "make all"}};
    c.docker_image = "alpine:3";
    c.timeout_secs = 600;
    return c;
}

// Yields the same job on every call, which the fixed digests and signatures depend on.
ComputeJob vector_job() {
    ComputeJob j = ComputeJob::create(key_a(), key_b().peer_id(), "proj", "0123456789abcdef0123456789abcdef01234567",
                                      build_config(), JobRequirements{}, 5000, "lightning");
    // create picks a random id, so it is replaced by a fixed one. The id is part of the payload,
    // which is why the job has to be signed again afterwards.
    j.id = "5f0c6a3e-1b2d-4c8e-9f00-aa11bb22cc33";
    j.sign(key_a());
    return j;
}

// Accepts lower-case hex only. The length is checked first, so the fixed positions read below
// exist.
bool is_uuid_v4(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 holds the version digit, and position 19 the variant, whose two top bits are 10
    // and so leave 8, 9, a or b. In the id of vector_job these are the 4 of "4c8e" and the 9 of
    // "9f00".
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

}  // namespace

TEST(ComputeJob, SignedPayloadMatchesIndependentVectors) {
    ComputeJob j = vector_job();
    EXPECT_EQ(hexed(j.signable_payload()), kJobDigest);
    EXPECT_EQ(hexed(j.signature), kJobSig);

    // Returns a changed copy with a fresh signature. The original j still has no units, which the
    // comparison with 0 below relies on.
    ComputeJob units = ComputeJob::with_payment_units(j, key_a(), 5);
    EXPECT_EQ(units.max_payment_units, 5u);
    EXPECT_EQ(hexed(units.signable_payload()), kJobUnits5Digest);
    EXPECT_EQ(hexed(units.signature), kJobUnits5Sig);

    // Absent units and 0 units sign the same bytes.
    ComputeJob zero = j;
    // The signature is not renewed here; only the payloads are compared.
    zero.max_payment_units = 0;
    EXPECT_EQ(zero.signable_payload(), j.signable_payload());
}

TEST(ComputeJob, CreationAndCoveredMembers) {
    ComputeJob a = ComputeJob::create(key_a(), key_b().peer_id(), "proj", "c0ffee", build_config(), JobRequirements{}, 10,
                                      "lightning");
    ComputeJob b = ComputeJob::create(key_a(), key_b().peer_id(), "proj", "c0ffee", build_config(), JobRequirements{}, 10,
                                      "lightning");
    EXPECT_TRUE(is_uuid_v4(a.id)) << a.id;
    // The arguments of both calls are equal, so the differing signatures follow from the random
    // id, which is covered.
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a.signature, b.signature);
    EXPECT_EQ(a.submitter, key_a().peer_id());
    EXPECT_TRUE(a.status.is(JobStatus::Kind::Pending));
    EXPECT_EQ(a.signature.size(), 64u);
    EXPECT_FALSE(a.max_payment_units.has_value());
    EXPECT_EQ(a.condition, RunCondition::success());
    EXPECT_TRUE(a.needs.empty() && a.permissions.empty() && !a.call_key && !a.verify);

    // Members outside the signature leave the payload alone; every covered member changes it.
    const auto base = a.signable_payload();
    // These members can change after signing without making the signature invalid. The status has
    // to be among them, since it changes as the job moves along while the submitter signs only
    // once.
    std::vector<std::function<void(ComputeJob&)>> uncovered = {
        [](ComputeJob& j) { j.preferred_chain = "eth-base"; },
        [](ComputeJob& j) { j.requirements.cpu_cores = 64; },
        [](ComputeJob& j) { j.status = st::Cancelled{}; },
        [](ComputeJob& j) { j.created_at = UtcTime{1, 0}; },
        [](ComputeJob& j) { j.verify = true; },
        [](ComputeJob& j) { j.job_key = "k"; },
        [](ComputeJob& j) { j.needs = {"x"}; },
        [](ComputeJob& j) { j.env_approval_pending = true; },
        [](ComputeJob& j) { j.call_outputs = {{"o", "r"}}; },
    };
    for (size_t i = 0; i < uncovered.size(); ++i) {
        // Each change is made to a new copy of a, so a differing payload can be blamed on that
        // single member.
        ComputeJob c = a;
        uncovered[i](c);
        EXPECT_EQ(c.signable_payload(), base) << "uncovered change " << i;
    }
    // The last entry sets the units to 1 where they were absent. Setting them to 0 would not do,
    // because that gives the same payload as leaving them out.
    std::vector<std::function<void(ComputeJob&)>> covered = {
        [](ComputeJob& j) { j.id += "x"; },
        [](ComputeJob& j) { j.submitter = key_b().peer_id(); },
        [](ComputeJob& j) { j.repo_owner = key_a().peer_id(); },
        [](ComputeJob& j) { j.repo_name = "other"; },
        [](ComputeJob& j) { j.commit_sha = "beef"; },
        [](ComputeJob& j) { j.config.job_token = "mfj.a.b"; },
        [](ComputeJob& j) { j.config.env["A"] = "1"; },
        [](ComputeJob& j) { j.max_payment_sats = 11; },
        [](ComputeJob& j) { j.max_payment_units = 1; },
    };
    for (size_t i = 0; i < covered.size(); ++i) {
        ComputeJob c = a;
        covered[i](c);
        EXPECT_NE(c.signable_payload(), base) << "covered change " << i;
    }

    // Texts carry no lengths: where one ends and the next begins is not signed.
    ComputeJob split1 = vector_job(), split2 = vector_job();
    split1.repo_name = "ab";
    split1.commit_sha = "c";
    split2.repo_name = "a";
    split2.commit_sha = "bc";
    EXPECT_EQ(split1.signable_payload(), split2.signable_payload());
}

TEST(ComputeJobStore, AddGetListPendingRemove) {
    ComputeJobStore s = store_of({job("p"), job("b", st::Blocked{{"p"}}),
                                  job("v", st::Verifying{"r1", peer(1), kT0, std::nullopt})});
    auto pending = s.pending();
    // Asserted so that the element access on the next line cannot run past an empty list.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]->id, "p");
    EXPECT_EQ(s.list().size(), 3u);

    // A second job under an id replaces the first.
    s.add(job("p", st::Failed{"x"}));
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(status_name(s, "p"), "failed");
    EXPECT_TRUE(s.pending().empty());

    // The status is changed in place through the pointer, and pending() reflects it at once
    // without the job being added again.
    s.get_mut("b")->status = st::Pending{};
    EXPECT_EQ(s.pending().size(), 1u);
    // The removed job is handed back to the caller. A second removal of the same id gives an empty
    // optional and not an error.
    auto removed = s.remove("b");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->id, "b");
    EXPECT_FALSE(s.remove("b").has_value());
    EXPECT_EQ(s.get("b"), nullptr);
    EXPECT_EQ(s.get_mut("nope"), nullptr);
}

TEST(JobStatus, NamesAndClasses) {
    // The two flags are never both set. Pending and blocked jobs have neither, as they are not yet
    // with a peer and not over; disputed counts as finished.
    struct Case {
        JobStatus status;
        std::string_view name;
        bool in_flight;
        bool finished;
    };
    const Case cases[] = {
        {st::Pending{}, "pending", false, false},
        {st::Blocked{{"a"}}, "blocked", false, false},
        {st::Matched{kT0, peer(1)}, "matched", true, false},
        {st::Verifying{"r", peer(1), kT0, peer(2)}, "verifying", true, false},
        {st::Running{kT0, peer(1)}, "running", true, false},
        {st::Completed{"r"}, "completed", false, true},
        {st::Failed{"why"}, "failed", false, true},
        {st::Disputed{}, "disputed", false, true},
        {st::Cancelled{}, "cancelled", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.name(), c.name);
        EXPECT_EQ(c.status.in_flight(), c.in_flight) << c.name;
        EXPECT_EQ(c.status.finished(), c.finished) << c.name;
    }
}

// Finished jobs leave the store after the retention age, oldest first beyond the count cap,
// but never while a job that has not finished waits for them.
TEST(ComputeJobStore, PruneFinished) {
    const std::chrono::seconds day{86400};
    ComputeJobStore s = store_of({
        job("done", st::Completed{"r"}),
        job("failed", st::Failed{"x"}),
        job("needed", st::Completed{"r2"}),
        job("waiter", st::Blocked{{"needed", "running"}}),
        job("running", st::Running{kT0, peer(1)}),
        job("call", st::Completed{"r3"}, [](ComputeJob& j) { j.call_key = "c"; }),
        job("inner", st::Completed{"r4"}, [](ComputeJob& j) { j.job_key = "c/inner"; }),
        job("waiter2", st::Blocked{{"call"}}, [](ComputeJob& j) { j.needs = {"call"}; }),
    });
    // The first pass only notes when each job was first seen finished.
    EXPECT_TRUE(s.prune_finished(kT0, {day, 100}).empty());
    // Exactly one day after it was first seen finished, a job is still kept. It must be older than
    // the limit, so the drop comes one second later.
    EXPECT_TRUE(s.prune_finished(UtcTime{kT0.secs + day.count(), 0}, {day, 100}).empty());
    auto dropped = s.prune_finished(UtcTime{kT0.secs + day.count() + 1, 0}, {day, 100});
    // Sorted because the order of the returned ids is not part of what this checks.
    std::sort(dropped.begin(), dropped.end());
    // "needed" stays because waiter is blocked on it, and "call" because waiter2 is. "inner" stays
    // through the call: its key "c/inner" lies under the call key "c", so the waiting job may
    // still need its outputs.
    EXPECT_EQ(dropped, (std::vector<std::string>{"done", "failed"}));
    for (const char* kept : {"needed", "waiter", "running", "call", "inner", "waiter2"})
        EXPECT_NE(s.get(kept), nullptr) << kept;

    // Once the waiters finish, what they waited for may go too.
    s.get_mut("waiter")->status = st::Cancelled{};
    s.get_mut("waiter2")->status = st::Cancelled{};
    // The waiters are first seen finished in this pass, so their age starts at day 3. The jobs
    // they held back were noted at the very beginning and are long past the limit.
    UtcTime later{kT0.secs + 3 * day.count(), 0};
    EXPECT_EQ(s.prune_finished(later, {day, 100}).size(), 3u);  // needed, call, inner
    EXPECT_EQ(s.prune_finished(UtcTime{later.secs + day.count() + 1, 0}, {day, 100}).size(), 2u);  // the waiters
    EXPECT_EQ(s.size(), 1u);
    EXPECT_NE(s.get("running"), nullptr);

    // Beyond the count cap the earliest finished go first, whatever their age.
    ComputeJobStore capped = store_of({job("old", st::Completed{"a"})});
    // This pass records "old" as finished at kT0. Without it both jobs would be first seen in the
    // same pass, and neither would be the earlier one.
    EXPECT_TRUE(capped.prune_finished(kT0, {day, 1}).empty());
    capped.add(job("new", st::Completed{"b"}));
    capped.add(job("live"));
    // At 10 seconds no job has reached the age limit, so only the cap of 1 is at work. The pending
    // job "live" does not count towards it.
    EXPECT_EQ(capped.prune_finished(UtcTime{kT0.secs + 10, 0}, {day, 1}), (std::vector<std::string>{"old"}));
    EXPECT_NE(capped.get("new"), nullptr);
    // A job brought back to life is counted afresh when it finishes again.
    capped.get_mut("new")->status = st::Pending{};
    // Measured from when it was first seen finished, "new" would now be almost two days old and
    // past the limit, but a pending job is not dropped.
    EXPECT_TRUE(capped.prune_finished(UtcTime{kT0.secs + 2 * day.count(), 0}, {day, 1}).empty());
}
#pragma GCC diagnostic pop
