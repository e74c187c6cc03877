/*
 * Tests job dispatch against small in-memory stores: whether a worker fits a job, which job it
 * claims, when a matched job goes back to pending, and how long a run may count. Most tests are
 * tables of rows whose label or key input is printed when a check fails. The last test builds
 * random stores and compares the store's selection and claims, step by step, with a slow reference
 * that walks every job. That comparison reads the reference result before it changes the store,
 * because a claim alters the state both sides judge.
 */
#include <algorithm>
#include <random>
#include <gtest/gtest.h>

#include "mw_jobs/dispatch.hpp"
#include "store_fixture.hpp"

using namespace mw_compute::dispatch;
using namespace jobs_test;

namespace {

// The two workers differ only in docker, so a row that gives them different results turns on
// container support alone. Neither offers a GPU or network access.
const WorkerCapacity kDocker{.cpu_cores = 4, .ram_mb = 8192, .disk_mb = 20480, .gpu = false, .network = false, .docker = true};
const WorkerCapacity kLocal{.cpu_cores = 4, .ram_mb = 8192, .disk_mb = 20480, .gpu = false, .network = false, .docker = false};
// Accepts every job, which takes the runnable question out of a test and leaves capacity, groups,
// matrix limits and order to decide.
const Runnable kAll = [](const ComputeJob&) { return true; };

ComputeJob in_group(std::string id, JobStatus status, std::string group) {
    return job(std::move(id), std::move(status), [&](ComputeJob& j) { j.concurrency_group = group; });
}

// The sibling list names the job itself as well as the others, and it stays the same three ids
// even when a store holds fewer of them.
ComputeJob sibling(std::string id, JobStatus status, uint32_t max_parallel) {
    return job(std::move(id), std::move(status), [&](ComputeJob& j) {
        j.matrix_siblings = {"m1", "m2", "m3"};
        j.max_parallel = max_parallel;
    });
}

// Sets the three values the claim order looks at: creation time, then job key, then id.
ComputeJob at(std::string id, int64_t secs, std::string key) {
    return job(std::move(id), st::Pending{}, [&](ComputeJob& j) {
        j.created_at = UtcTime{secs, 0};
        j.job_key = key;
    });
}

}  // namespace

TEST(Claiming, CapacityMatch) {
    struct Case {
        const char* what;
        // The rows fill this by position as memory, disk, cores, GPU, network, while
        // WorkerCapacity begins with the cores. {1024, 2048, 5, ...} therefore asks for 5 cores,
        // not 5 MB.
        mw_compute::job::JobRequirements need;
        WorkerCapacity worker;
        bool match;
    };
    const WorkerCapacity w{.cpu_cores = 4, .ram_mb = 1024, .disk_mb = 2048, .gpu = false, .network = false, .docker = false};
    // Edits a copy, so each row starts from the same base worker and w stays as declared.
    auto with = [&](auto edit) {
        WorkerCapacity c = w;
        edit(c);
        return c;
    };
    // A need equal to the offer fits. The failing size rows exceed it by one, such as 1025 MB
    // against 1024, which pins the comparison at its boundary. A GPU that nobody asked for does
    // not rule a worker out.
    const Case cases[] = {
        {"equal", {1024, 2048, 4, false, false}, w, true},
        {"too many cores", {1024, 2048, 5, false, false}, w, false},
        {"too much memory", {1025, 2048, 1, false, false}, w, false},
        {"too much disk", {1, 2049, 1, false, false}, w, false},
        {"gpu wanted", {1, 1, 1, true, false}, w, false},
        {"gpu offered", {1, 1, 1, true, false}, with([](WorkerCapacity& c) { c.gpu = true; }), true},
        {"network wanted", {1, 1, 1, false, true}, w, false},
        {"network offered", {1, 1, 1, false, true}, with([](WorkerCapacity& c) { c.network = true; }), true},
        {"gpu not wanted", {1, 1, 1, false, false}, with([](WorkerCapacity& c) { c.gpu = true; }), true},
    };
    for (const auto& c : cases) EXPECT_EQ(caps_match(c.worker, c.need), c.match) << c.what;
}

// Which requirements a worker does not cover, and how the waiting job says so.
TEST(Claiming, CapShortfalls) {
    using Cap = CapShortfall::Cap;
    struct Case {
        const char* what;
        mw_compute::job::JobRequirements need;
        WorkerCapacity worker;
        // Each entry holds the capability, the amount needed and the amount offered; GPU and
        // network use 1 against 0. The order is fixed as cores, memory, disk, GPU, network, and
        // the text lists its parts in that same order.
        std::vector<CapShortfall> misses;
        std::string text;
    };
    const WorkerCapacity w{.cpu_cores = 2, .ram_mb = 2048, .disk_mb = 1024, .gpu = false, .network = false, .docker = false};
    const Case cases[] = {
        {"covered", {2048, 1024, 2, false, false}, w, {}, ""},
        {"memory", {4096, 1024, 1, false, false}, w, {{Cap::Ram, 4096, 2048}},
         "needs 4096 MB RAM; worker ab12cd34 offers at most 2048 MB RAM"},
        {"one core too many", {1, 1, 3, false, false}, w, {{Cap::Cpu, 3, 2}},
         "needs 3 CPU cores; worker ab12cd34 offers at most 2 CPU cores"},
        {"disk by one", {1, 1025, 1, false, false}, w, {{Cap::Disk, 1025, 1024}},
         "needs 1025 MB disk; worker ab12cd34 offers at most 1024 MB disk"},
        {"gpu", {1, 1, 1, true, false}, w, {{Cap::Gpu, 1, 0}}, "needs a GPU; worker ab12cd34 offers no GPU"},
        {"network", {1, 1, 1, false, true}, w, {{Cap::Network, 1, 0}},
         "needs network access; worker ab12cd34 offers no network access"},
        {"workflow defaults on a small worker", {4096, 10240, 2, false, false}, w,
         {{Cap::Ram, 4096, 2048}, {Cap::Disk, 10240, 1024}},
         "needs 4096 MB RAM and 10240 MB disk; worker ab12cd34 offers at most 2048 MB RAM and at most 1024 MB disk"},
        {"everything", {4096, 2048, 8, true, true}, w,
         {{Cap::Cpu, 8, 2}, {Cap::Ram, 4096, 2048}, {Cap::Disk, 2048, 1024}, {Cap::Gpu, 1, 0}, {Cap::Network, 1, 0}},
         "needs 8 CPU cores and 4096 MB RAM and 2048 MB disk and a GPU and network access; worker ab12cd34 offers at "
         "most 2 CPU cores and at most 2048 MB RAM and at most 1024 MB disk and no GPU and no network access"},
    };
    for (const auto& c : cases) {
        const auto got = cap_shortfalls(c.worker, c.need);
        EXPECT_EQ(got, c.misses) << c.what;
        // Ties the two functions together: a worker matches exactly when its list of shortfalls is
        // empty. If one gained a rule without the other, a job could be refused with no reason to
        // show.
        EXPECT_EQ(caps_match(c.worker, c.need), c.misses.empty()) << c.what;
        // The text is compared only when something is missing, so the empty text of the covered
        // row is a filler and not an expected result.
        if (!got.empty()) {
            EXPECT_EQ(describe_shortfalls(got, "ab12cd34"), c.text) << c.what;
        }
    }
}

// Which job a worker claims from a small store, by the selection rules and the claim order.
TEST(Claiming, ClaimTable) {
    struct Case {
        const char* what;
        ComputeJobStore store;
        WorkerCapacity worker;
        // The id of the job that must be claimed, or nullopt when the worker must go away with
        // nothing.
        std::optional<std::string> claimed;
    };
    // Each of these jobs has one trait that can keep a worker from it. The 5 cores of big_job
    // exceed the 4 of both workers by one, and network_job fits neither of them.
    auto container_job = job("c", st::Pending{}, [](ComputeJob& j) { j.config.container = mw_compute::job::JobContainer{.image = "x"}; });
    auto service_job = job("s", st::Pending{}, [](ComputeJob& j) { j.config.services = {{.name = "db", .image = "pg"}}; });
    auto network_job = job("n", st::Pending{}, [](ComputeJob& j) { j.requirements.network = true; });
    auto big_job = job("big", st::Pending{}, [](ComputeJob& j) { j.requirements.cpu_cores = 5; });
    auto waiting = job("w", st::Pending{}, [](ComputeJob& j) { j.env_approval_pending = true; });
    // The array is not const because a claim changes the row's store. In the matrix rows with a
    // limit of 2, one matched and one running sibling fill both slots, while a completed one frees
    // its slot and lets m3 start. A limit of 0 means no limit, so two running siblings do not hold
    // m3 back.
    Case cases[] = {
        {"empty store", store_of({}), kDocker, std::nullopt},
        {"only blocked and in flight",
         store_of({job("b", st::Blocked{{"x"}}), job("m", st::Matched{kT0, peer(1)}), job("r", st::Running{kT0, peer(1)}),
                   job("v", st::Verifying{"r", peer(1), kT0, std::nullopt})}),
         kDocker, std::nullopt},
        {"container job on a local worker", store_of({container_job}), kLocal, std::nullopt},
        {"container job on a docker worker", store_of({container_job}), kDocker, "c"},
        {"services on a local worker", store_of({service_job}), kLocal, std::nullopt},
        {"services on a docker worker", store_of({service_job}), kDocker, "s"},
        {"network job, no network", store_of({network_job}), kDocker, std::nullopt},
        {"too big", store_of({big_job}), kDocker, std::nullopt},
        {"waits for approval", store_of({waiting}), kDocker, std::nullopt},
        {"lone job of a group", store_of({in_group("g1", st::Pending{}, "deploy")}), kDocker, "g1"},
        {"two pending of a group: the older",
         store_of({in_group("g2", st::Pending{}, "deploy"), job("g1", st::Pending{}, [](ComputeJob& j) {
                       // Pending jobs of one group do not block each other, since only a job in
                       // flight occupies the group. Both are candidates here and the claim order
                       // picks g1.
                       j.concurrency_group = "deploy";
                       j.created_at = UtcTime{1, 0};
                   })}),
         kDocker, "g1"},
        {"group with a running job", store_of({in_group("g1", st::Pending{}, "deploy"), in_group("g2", st::Running{kT0, peer(2)}, "deploy")}),
         kDocker, std::nullopt},
        {"group with a matched job", store_of({in_group("g1", st::Pending{}, "deploy"), in_group("g2", st::Matched{kT0, peer(2)}, "deploy")}),
         kDocker, std::nullopt},
        {"group with finished jobs",
         store_of({in_group("g1", st::Pending{}, "deploy"), in_group("g2", st::Completed{"r"}, "deploy"),
                   in_group("g3", st::Cancelled{}, "deploy"), in_group("g4", st::Blocked{{}}, "deploy")}),
         kDocker, "g1"},
        {"other group running", store_of({in_group("g1", st::Pending{}, "a"), in_group("g2", st::Running{kT0, peer(2)}, "b")}),
         kDocker, "g1"},
        {"matrix at its limit",
         store_of({sibling("m1", st::Matched{kT0, peer(1)}, 2), sibling("m2", st::Running{kT0, peer(1)}, 2), sibling("m3", st::Pending{}, 2)}),
         kDocker, std::nullopt},
        {"matrix with a freed slot",
         store_of({sibling("m1", st::Completed{"r"}, 2), sibling("m2", st::Verifying{"r", peer(1), kT0, std::nullopt}, 2),
                   sibling("m3", st::Pending{}, 2)}),
         kDocker, "m3"},
        {"matrix without a limit",
         store_of({sibling("m1", st::Running{kT0, peer(1)}, 0), sibling("m2", st::Running{kT0, peer(1)}, 0), sibling("m3", st::Pending{}, 0)}),
         kDocker, "m3"},
        {"oldest first", store_of({at("b", 5, "a"), at("a", 6, "a")}), kDocker, "b"},
        {"same time: smaller job key", store_of({at("a", 5, "y"), at("b", 5, "x")}), kDocker, "b"},
        {"same time and key: smaller id", store_of({at("b", 5, "x"), at("a", 5, "x")}), kDocker, "a"},
        {"the fitting one of several", store_of({big_job, network_job, at("fits", 9, "z")}), kDocker, "fits"},
    };
    // Differs from kT0 in both seconds and nanoseconds, so the check on the Running status shows
    // that the claim stamps the time it was given, down to the nanosecond.
    const UtcTime now{kT0.secs + 100, 7};
    for (auto& c : cases) {
        // The selection is checked on this copy because the claim below may already have taken the
        // only candidate out of c.store.
        ComputeJobStore before = c.store;
        auto claimed = claim_next_job(c.store, c.worker, peer(9), kAll, now);
        EXPECT_EQ(selectable(before, c.worker, kAll).empty(), !c.claimed.has_value()) << c.what;
        if (!c.claimed) {
            EXPECT_FALSE(claimed.has_value()) << c.what << ": claimed " << claimed->id;
            // A claim that finds nothing must leave the store as it was: the same number of jobs,
            // and each earlier job still equal to its copy.
            EXPECT_EQ(c.store.list().size(), before.list().size());
            for (const auto* j : before.list()) EXPECT_EQ(*c.store.get(j->id), *j) << c.what;
            continue;
        }
        // Fatal, because the lines below dereference the result. A failure here ends the whole
        // test, so later rows do not run.
        ASSERT_TRUE(claimed.has_value()) << c.what;
        EXPECT_EQ(claimed->id, *c.claimed) << c.what;
        // The claim moves a job from pending straight to running under the claiming peer, without
        // a matched state in between.
        EXPECT_EQ(claimed->status, JobStatus(st::Running{now, peer(9)})) << c.what;
        // The returned job must equal the stored one, so a caller can work from the result without
        // reading the store again.
        EXPECT_EQ(*c.store.get(*c.claimed), *claimed) << c.what;
    }
}

// Job a is older and would win by order, so the first claim yields b only if a refusal by the
// callback makes the search go on to the next candidate.
TEST(Claiming, RunnableIsAskedAndTwoPassesNeverClaimTheSameJob) {
    ComputeJobStore s = store_of({at("a", 1, "a"), at("b", 2, "b")});
    std::vector<std::string> asked;
    Runnable only_b = [&](const ComputeJob& j) {
        asked.push_back(j.id);
        return j.id == "b";
    };
    auto first = claim_next_job(s, kDocker, peer(1), only_b);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, "b");
    std::sort(asked.begin(), asked.end());
    // Sorted first, so the order of the questions is left open, but each job must be asked about
    // exactly once.
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
    // Job b is running by now and the callback still refuses a, so a second worker gets nothing
    // although a pending job exists.
    EXPECT_FALSE(claim_next_job(s, kDocker, peer(2), only_b).has_value());
    auto second = claim_next_job(s, kDocker, peer(2), kAll);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id, "a");
    EXPECT_FALSE(claim_next_job(s, kDocker, peer(2), kAll).has_value());
    // Every running job counts, whoever runs it.
    s.add(job("c", st::Running{kT0, peer(7)}));
    // A matched job does not count as running. The three that do are b under peer 1, a under peer
    // 2 and c under peer 7.
    s.add(job("d", st::Matched{kT0, peer(7)}));
    EXPECT_EQ(running_count(s), 3u);
}

TEST(Claiming, GroupsMatricesAndApprovals) {
    // Each pair has one running and one pending job. The id m3 stays in the sibling lists but is
    // not in this store.
    ComputeJobStore s = store_of({in_group("a", st::Running{kT0, peer(1)}, "g"), in_group("b", st::Pending{}, "g"),
                                  sibling("m1", st::Running{kT0, peer(1)}, 1), sibling("m2", st::Pending{}, 1)});
    EXPECT_TRUE(group_occupied(s, "g", "b"));
    // Seen from a, the only other member is b, which is pending and so does not occupy the group.
    EXPECT_FALSE(group_occupied(s, "g", "a"));  // its own id does not count
    // An empty name means the job belongs to no group, so it can never be occupied.
    EXPECT_FALSE(group_occupied(s, "", "b"));
    EXPECT_FALSE(group_occupied(s, "other", "b"));
    // m1 is running and the limit is 1, so the single slot is taken.
    EXPECT_TRUE(matrix_saturated(s, *s.get("m2")));
    ComputeJob lone = sibling("x", st::Pending{}, 1);
    lone.matrix_siblings = {"gone", "x"};
    EXPECT_FALSE(matrix_saturated(s, lone));  // unknown ids and the job itself do not count

    s.add(job("w", st::Pending{}, [](ComputeJob& j) { j.env_approval_pending = true; }));
    // The result tells whether an approval was really given: false for a job that was not waiting,
    // for an unknown id, and for a second approval of the same job.
    EXPECT_FALSE(approve_job(s, "b"));  // not waiting: false, unchanged
    EXPECT_FALSE(approve_job(s, "nope"));
    EXPECT_TRUE(approve_job(s, "w"));
    EXPECT_FALSE(s.get("w")->env_approval_pending);
    // Approval clears the flag and leaves the status alone; the job was pending all along and only
    // now becomes claimable.
    EXPECT_TRUE(s.get("w")->status.is(JobStatus::Kind::Pending));
    EXPECT_FALSE(approve_job(s, "w"));
}

TEST(Claiming, RequeueStaleMatches) {
    // The half second leaves room for a stamp with a larger fraction, which the row just short of
    // the next whole second needs.
    const UtcTime now{kT0.secs + 5000, 500'000'000};
    // With the default nanos the age is a whole number of seconds. A negative secs puts the stamp
    // after now.
    auto matched_ago = [&](std::string id, int64_t secs, uint32_t nanos = 500'000'000) {
        return job(std::move(id), st::Matched{UtcTime{now.secs - secs, nanos}, peer(1)});
    };
    // The age is cut to whole seconds and must exceed the limit, so 1800 stays and 1801 goes back.
    // A stamp in the future must not turn into a huge age. The running and verifying jobs carry a
    // stamp of zero and still stay, because only matched jobs are requeued.
    ComputeJobStore s = store_of({
        matched_ago("exact", 1800),
        matched_ago("over", 1801),
        matched_ago("just_under", 1801, 600'000'000),  // 1800.9 s: whole seconds 1800
        matched_ago("future", -10),
        job("running", st::Running{UtcTime{0, 0}, peer(1)}),
        job("verifying", st::Verifying{"r", peer(1), UtcTime{0, 0}, peer(2)}),
    });
    EXPECT_EQ(requeue_stale_matches(s, 1800, now), (std::vector<std::string>{"over"}));
    EXPECT_EQ(status_name(s, "over"), "pending");
    for (const char* id : {"exact", "just_under", "future"}) EXPECT_EQ(status_name(s, id), "matched") << id;
    EXPECT_EQ(status_name(s, "running"), "running");
    EXPECT_EQ(status_name(s, "verifying"), "verifying");
    // The job called over is pending now, so a repeated pass finds nothing to do.
    EXPECT_TRUE(requeue_stale_matches(s, 1800, now).empty());
}

// A worker may hold a job as long as the job's own time limit needs, never less than the floor.
TEST(Claiming, GhostLimitFollowsTheJobsTimeLimit) {
    struct Case {
        uint64_t timeout_secs;
        // The limit is the job's own time limit plus 600 seconds, raised to the floor passed in,
        // here 1800. A limit of 60 gives 660 and so becomes 1800; 3600 gives 4200.
        uint64_t limit;
    };
    const Case cases[] = {
        {0, 3600 + 600},      // no limit of its own: the default hour
        {60, 1800},           // short jobs: the floor
        {1200, 1800},         // 1200 + 600 is exactly the floor
        {1201, 1801},
        {3600, 4200},
        {UINT64_MAX, UINT64_MAX},  // no overflow
    };
    for (const auto& c : cases) {
        auto j = job("t");
        j.config.timeout_secs = c.timeout_secs;
        EXPECT_EQ(ghost_limit_secs(j, 1800), c.limit) << c.timeout_secs;
    }

    // A healthy hour-long job matched 40 minutes ago stays with its worker; a one-minute job
    // matched as long ago goes back to pending.
    const UtcTime now{kT0.secs + 10'000, 0};
    // 2400 seconds have passed. That is within the 4200 allowed for an hour-long job but past the
    // floor of 1800 that applies to the one-minute job.
    auto long_job = job("long", st::Matched{UtcTime{now.secs - 2400, 0}, peer(1)});
    long_job.config.timeout_secs = 3600;
    auto short_job = job("short", st::Matched{UtcTime{now.secs - 2400, 0}, peer(1)});
    short_job.config.timeout_secs = 60;
    // One second past its limit of 4200, so even an hour-long job goes back once its allowance is
    // used up.
    auto overdue = job("overdue", st::Matched{UtcTime{now.secs - 4201, 0}, peer(1)});
    overdue.config.timeout_secs = 3600;
    ComputeJobStore s = store_of({long_job, short_job, overdue});
    // This overload asks for a limit per job in place of one number for the whole store, which
    // lets jobs of the same age end differently.
    auto back = requeue_stale_matches(s, [](const ComputeJob& j) { return ghost_limit_secs(j, 1800); }, now);
    // Sorted so that the order in which the ids come back does not matter here.
    std::sort(back.begin(), back.end());
    EXPECT_EQ(back, (std::vector<std::string>{"overdue", "short"}));
    EXPECT_EQ(status_name(s, "long"), "matched");
}

// What a submitter books of a worker's run: never more than it saw pass, never past the job's limit.
TEST(Claiming, ObservedRunTime) {
    struct Case {
        const char* what;
        uint64_t timeout_secs;
        UtcTime offered, now;
        uint64_t ms;
    };
    // A begun millisecond counts as a full one, so a single nanosecond books 1 ms. From 1000.9 s
    // to 1002.1 s is 1200 ms, where the nanosecond part has to borrow from the seconds. A clock
    // that went back books 0. With the largest time limit, turning it into milliseconds must not
    // overflow and cut the day of 86,400,000 ms short.
    const Case cases[] = {
        {"whole seconds", 60, {1000, 0}, {1007, 0}, 7000},
        {"a started millisecond counts", 60, {1000, 0}, {1000, 1}, 1},
        {"fractions on both sides", 60, {1000, 900'000'000}, {1002, 100'000'000}, 1200},
        {"the job's limit", 60, {1000, 0}, {2000, 0}, 60'000},
        {"no limit set: an hour", 0, {1000, 0}, {1000 + 100'000, 0}, 3'600'000},
        {"no time passed", 60, {1000, 5}, {1000, 5}, 0},
        {"the clock went back", 60, {1000, 0}, {990, 0}, 0},
        {"a limit past any clock", UINT64_MAX, {0, 0}, {86'400, 0}, 86'400'000},
    };
    for (const auto& c : cases) {
        auto j = job("t");
        j.config.timeout_secs = c.timeout_secs;
        EXPECT_EQ(observed_run_ms(j, c.offered, c.now), c.ms) << c.what;
    }
}

// Jobs that wait for a user's approval are never handed to remote workers.
TEST(Claiming, Offerable) {
    struct Case {
        ComputeJob job;
        bool offer;
    };
    // Two states can be offered: pending, and verifying while no second worker is set. The
    // approval flag overrides both, and a verifying job that already has its second worker is not
    // offered again.
    const Case cases[] = {
        {job("p"), true},
        {job("w", st::Pending{}, [](ComputeJob& j) { j.env_approval_pending = true; }), false},
        {job("v", st::Verifying{"r", peer(1), kT0, std::nullopt}), true},
        {job("v2", st::Verifying{"r", peer(1), kT0, peer(2)}), false},
        {job("vw", st::Verifying{"r", peer(1), kT0, std::nullopt}, [](ComputeJob& j) { j.env_approval_pending = true; }), false},
        {job("b", st::Blocked{{"x"}}), false},
        {job("m", st::Matched{kT0, peer(1)}), false},
        {job("d", st::Completed{"r"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(offerable(c.job), c.offer) << c.job.id;
}

namespace {

// The claim as a plain walk over every job: select by the rules one by one, stable-sort by
// (created_at, job_key, id), take the first. The store's index must agree with it.
bool walk_keeps(const ComputeJobStore& s, const ComputeJob& j, const WorkerCapacity& w, const Runnable& runnable) {
    // The callback is reached only for pending jobs that fit the worker, since the checks stop at
    // the first failure. It has to answer the same for the same job each time, or this walk and
    // the store could disagree.
    if (!j.status.is(JobStatus::Kind::Pending) || !caps_match(w, j.requirements) || !runnable(j) ||
        j.env_approval_pending)
        return false;
    bool occupied = false;
    uint32_t siblings_in_flight = 0;
    for (const ComputeJob* o : s.list()) {
        // Jobs without a group would otherwise all share the empty name and block one another.
        if (!j.concurrency_group.empty() && o->id != j.id && o->concurrency_group == j.concurrency_group &&
            o->status.in_flight())
            occupied = true;
    }
    // Counts entries of the list, not distinct jobs, and skips ids the store does not hold. If an
    // id that is in flight stands there twice, it takes two slots, so with a limit of 2 the job
    // has to wait.
    for (const auto& id : j.matrix_siblings)
        if (const ComputeJob* o = s.get(id); o && o->status.in_flight()) ++siblings_in_flight;
    if (occupied || (j.max_parallel != 0 && siblings_in_flight >= j.max_parallel)) return false;
    // A worker without docker can take only jobs that have neither services nor a container.
    return w.docker || (j.config.services.empty() && !j.config.container);
}

// Returns ids and not pointers, so the result stays usable after the store has changed. Its first
// entry is the job the next claim must take.
std::vector<std::string> walk_selection(const ComputeJobStore& s, const WorkerCapacity& w, const Runnable& runnable) {
    std::vector<const ComputeJob*> kept;
    for (const ComputeJob* j : s.list())
        if (walk_keeps(s, *j, w, runnable)) kept.push_back(j);
    // The id is the last key, so jobs equal in time and job key still have a definite order and
    // the front of the list is unambiguous.
    std::stable_sort(kept.begin(), kept.end(), [](const ComputeJob* a, const ComputeJob* b) {
        if (a->created_at != b->created_at) return a->created_at < b->created_at;
        if (a->job_key != b->job_key) return a->job_key < b->job_key;
        return a->id < b->id;
    });
    std::vector<std::string> ids;
    for (const ComputeJob* j : kept) ids.push_back(j->id);
    return ids;
}

// Drops the order so that two selections can be compared as sets. The claim order itself is
// checked through the job that is really claimed.
std::vector<std::string> sorted_ids(const std::vector<const ComputeJob*>& jobs) {
    std::vector<std::string> ids;
    for (const ComputeJob* j : jobs) ids.push_back(j->id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Pending takes the two values left over of eight, twice the share of each other status, so that
// stores usually have candidates.
JobStatus random_status(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0: return st::Blocked{{"x"}};
        case 1: return st::Matched{kT0, peer(2)};
        case 2: return st::Running{kT0, peer(3)};
        case 3: return st::Completed{"r"};
        case 4: return st::Cancelled{};
        case 5: return st::Verifying{.first_result_id = "r", .first_worker = peer(4), .at = kT0, .second_worker = std::nullopt};
        default: return st::Pending{};
    }
}

// n becomes the id and jobs bounds the sibling ids, so the lists mostly point at jobs that exist
// in the store.
ComputeJob random_job(std::mt19937& rng, int n, int jobs) {
    ComputeJob j = job("j" + std::to_string(n), random_status(rng));
    // Few distinct times and keys, so that ties on the first keys are common.
    j.created_at = UtcTime{kT0.secs + static_cast<int64_t>(rng() % 4), static_cast<uint32_t>(rng() % 2) * 500};
    // Eight possible times and three keys make 24 pairs, so in a fresh store of 40 jobs some must
    // share both and the id decides.
    j.job_key = "k" + std::to_string(rng() % 3);
    if (rng() % 3 == 0) j.concurrency_group = "g" + std::to_string(rng() % 3);
    if (rng() % 4 == 0) {
        // The draws may repeat an id, name the job itself or name one that is later removed. The
        // lists need not be mutual either. The limit below ranges from 0 to 2, where 0 means none.
        for (int i = 0; i < 3; ++i) j.matrix_siblings.push_back("j" + std::to_string(rng() % jobs));
        j.max_parallel = rng() % 3;
    }
    // More cores than any worker in the test has, so such a job must never be selected. The
    // network and container traits below depend on the worker of the row.
    if (rng() % 8 == 0) j.requirements.cpu_cores = 16;
    if (rng() % 8 == 0) j.requirements.network = true;
    if (rng() % 8 == 0) j.config.container = mw_compute::job::JobContainer{};
    if (rng() % 10 == 0) j.env_approval_pending = true;
    return j;
}

}  // namespace

// Random stores changed through every road the daemon uses (in place, whole walks, replacement,
// removal, copies and moves of the store), each claim checked against the plain walk.
TEST(Claiming, IndexedClaimMatchesTheFullWalk) {
    struct Case {
        unsigned seed;
        int jobs;
        WorkerCapacity worker;
    };
    const WorkerCapacity networked{.cpu_cores = 4, .ram_mb = 8192, .disk_mb = 20480, .gpu = false, .network = true,
                                   .docker = true};
    const Case cases[] = {{1, 8, kDocker}, {2, 40, kLocal}, {3, 40, networked}, {4, 200, kDocker}, {5, 200, kLocal},
                          {6, 500, networked}};
    for (const auto& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        // A fixed seed repeats the same draws on every run, so the seed and step in a failure
        // message lead back to the same state.
        std::mt19937 rng(c.seed);
        ComputeJobStore s;
        for (int i = 0; i < c.jobs; ++i) s.add(random_job(rng, i, c.jobs));
        // Some repositories are not at hand.
        const Runnable runnable = [](const ComputeJob& j) { return std::hash<std::string>{}(j.id) % 5 != 0; };
        int claims = 0;
        for (int step = 0; step < 4 * c.jobs; ++step) {
            // Taken before the step changes anything, so it describes the very state that the
            // claim below will see.
            const auto expected = walk_selection(s, c.worker, runnable);
            std::vector<std::string> sorted_expected = expected;
            std::sort(sorted_expected.begin(), sorted_expected.end());
            // Fatal at the first difference, since each later step builds on the same store and
            // would only repeat the failure.
            ASSERT_EQ(sorted_ids(selectable(s, c.worker, runnable)), sorted_expected) << "step " << step;
            size_t running = 0;
            std::vector<std::string> pending;
            for (const ComputeJob* j : s.list()) {
                // Counts from the statuses themselves, to compare with the numbers and lists the
                // store gives out for running and pending jobs.
                running += j->status.is(JobStatus::Kind::Running);
                if (j->status.is(JobStatus::Kind::Pending)) pending.push_back(j->id);
            }
            std::sort(pending.begin(), pending.end());
            ASSERT_EQ(running_count(s), running) << "step " << step;
            ASSERT_EQ(sorted_ids(s.pending()), pending) << "step " << step;

            // Four of ten steps claim and the other six values each change the store in another
            // way. The effect of a change is checked at the top of the next step. The requeue step
            // uses a limit of 0 at 10 seconds past kT0, so each job matched at kT0 goes back to
            // pending.
            const int road = static_cast<int>(rng() % 10);
            const std::string some = "j" + std::to_string(rng() % (c.jobs + 5));  // now and then unknown
            if (road < 4) {
                auto claimed = claim_next_job(s, c.worker, peer(9), runnable, UtcTime{kT0.secs + step, 0});
                // An empty string stands for no claim on both sides. It cannot be mistaken for a
                // job, because the ids in this test start with j.
                ASSERT_EQ(claimed ? claimed->id : "", expected.empty() ? "" : expected.front()) << "step " << step;
                if (claimed) {
                    ++claims;
                    EXPECT_EQ(status_name(s, claimed->id), "running");
                }
            } else if (road == 4) {
                // The status is written through the pointer after get_mut has returned, so the
                // store has to notice a change that it did not see happen.
                if (ComputeJob* j = s.get_mut(some)) j->status = random_status(rng);
            } else if (road == 5) {
                // A change of the claim keys in place, and a second change of the same job.
                if (ComputeJob* j = s.get_mut(some)) {
                    j->created_at = UtcTime{kT0.secs + static_cast<int64_t>(rng() % 4), 0};
                    // Either takes the job out of its group or puts it into g1, which can free or
                    // occupy that group for other jobs as well as for this one.
                    j->concurrency_group = rng() % 2 ? "" : "g1";
                }
                if (ComputeJob* j = s.get_mut(some)) j->job_key = "k" + std::to_string(rng() % 3);
            } else if (road == 6) {
                (void)requeue_stale_matches(s, 0, UtcTime{kT0.secs + 10, 0});
                (void)cancel_group_jobs(s, "g" + std::to_string(rng() % 3), {});
            } else if (road == 7) {
                // The id may already be in the store, in which case the new job replaces the old
                // one with all its keys, or it may be one of five beyond the first set.
                s.add(random_job(rng, static_cast<int>(rng() % (c.jobs + 5)), c.jobs));
            } else if (road == 8) {
                (void)s.remove(some);
            } else {
                ComputeJobStore copy = s;
                // Changes the copy after it was taken from s. Since the copy ends up in s below,
                // an index still tied to the source store would show in the next step's checks.
                if (ComputeJob* j = copy.get_mut(some)) j->status = st::Pending{};
                ComputeJobStore moved = std::move(copy);
                // One branch copies and the other moves, and s is assigned from the result, so
                // both ways of handing over a store must carry a working index.
                s = rng() % 2 ? moved : std::move(moved);
            }
        }
        // Guards against a run that proves nothing: if no claim ever succeeded, the comparisons
        // above would hold with empty results alone.
        EXPECT_GT(claims, 0);
    }
}
