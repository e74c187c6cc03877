/*
 * Exercises job dispatch on small in-memory stores: a ComputeJobStore with jobs in chosen statuses
 * and a JobResultStore with their results. The usual path is complete_job, which records a result
 * and marks its job completed, then unblock_ready_jobs, which moves blocked jobs to pending,
 * failed or cancelled and writes the needs' outputs into those it releases. Results must be in the
 * store before that pass, because the released job's text is filled in during it. job_if_context
 * and resolve_call_outputs are also called directly, to check the values by themselves. The
 * Completion tests cover the other endings: failure, sibling and group cancellation, and pruning.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "mw_jobs/dispatch.hpp"
#include "record_test_util.hpp"
#include "store_fixture.hpp"

using namespace mw_compute::dispatch;
using namespace jobs_test;
using mw_compute::job::RunCondition;

namespace {

// Outputs are not an argument of create, so they are set in a second call that takes the same key.
// Tests that only need a result to exist leave the map empty.
JobResult result_of(std::string job_id, std::map<std::string, std::string> outputs = {}) {
    JobResult r = JobResult::create(mw_test::key_a(), std::move(job_id), 0, "", "", {}, 0, {});
    r.set_outputs(mw_test::key_a(), std::move(outputs));
    return r;
}

// The needs list goes to two places: the Blocked status, which says what the job waits for, and
// j.needs. It is copied both times, because the lambda still reads it by reference after the
// status has been built.
ComputeJob waiting(std::vector<std::string> needs, RunCondition condition) {
    return job("d", st::Blocked{needs}, [&](ComputeJob& j) {
        j.needs = needs;
        j.condition = condition;
    });
}

// A failure marked continue_on_error counts as success in the job context, as ContextOfAJob
// checks. In ReleaseTable it releases a dependant under the success condition and also under the
// failure condition.
ComputeJob failed_ok(std::string id) {
    return job(std::move(id), st::Failed{"exit code 1"}, [](ComputeJob& j) { j.continue_on_error = true; });
}

}  // namespace

// A blocked job "d" and the jobs it needs: what one pass makes of it.
TEST(Needs, ReleaseTable) {
    // One row is one store: the needs as they stand, then "d" blocked on them, and what d must
    // look like after a single pass.
    struct Case {
        const char* what;
        // These are the jobs put into the store. The order list below may name ids that are not
        // among them, which is how the "gone" rows test a missing need.
        std::vector<ComputeJob> needs;
        std::vector<std::string> order;  // d's needs list
        RunCondition condition;
        std::string status;              // d afterwards
        // Compared only when d ends up failed; in the other rows it stays empty and is not read.
        std::string reason;              // when failed
    };
    const RunCondition success = RunCondition::success(), failure = RunCondition::failure(),
                       always = RunCondition::always(), on_cancel = RunCondition::cancelled();
    // The rows fix an order of decisions. An unfinished need keeps d blocked whatever the
    // condition says, even when another need has already failed. Once nothing is left to wait for,
    // an unmet success condition makes d failed with a reason, while any other unmet condition
    // makes it cancelled. A need missing from the store is not waited for: it counts as not
    // completed, so success fails and always releases. With no needs at all, success holds, but
    // failure and cancelled do not.
    const Case cases[] = {
        {"completed need", {job("a", st::Completed{"r"})}, {"a"}, success, "pending", ""},
        {"failed need that may fail, success", {failed_ok("a")}, {"a"}, success, "pending", ""},
        {"failed need that may fail, failure", {failed_ok("a")}, {"a"}, failure, "pending", ""},
        {"failed need", {job("a", st::Failed{"x"})}, {"a"}, success, "failed", "need a did not complete"},
        {"disputed need", {job("a", st::Disputed{})}, {"a"}, success, "failed", "need a did not complete"},
        {"last blocking need is named", {job("a", st::Failed{"x"}), job("b", st::Cancelled{})}, {"a", "b"}, success,
         "failed", "need b did not complete"},
        {"need not in the store", {}, {"gone"}, success, "failed", "need gone did not complete"},
        {"need not in the store, always", {}, {"gone"}, always, "pending", ""},
        {"verifying need keeps it waiting", {job("a", st::Verifying{"r", peer(1), kT0, std::nullopt}), job("b", st::Failed{"x"})},
         {"a", "b"}, failure, "blocked", ""},
        {"running need", {job("a", st::Running{kT0, peer(1)})}, {"a"}, always, "blocked", ""},
        {"pending need", {job("a")}, {"a"}, always, "blocked", ""},
        {"no needs, success", {}, {}, success, "pending", ""},
        {"no needs, failure", {}, {}, failure, "cancelled", ""},
        {"no needs, cancelled", {}, {}, on_cancel, "cancelled", ""},
        {"failure after success", {job("a", st::Completed{"r"})}, {"a"}, failure, "cancelled", ""},
        {"failure after failure", {job("a", st::Failed{"x"})}, {"a"}, failure, "pending", ""},
        {"always after failure", {job("a", st::Failed{"x"})}, {"a"}, always, "pending", ""},
        {"cancelled after cancel", {job("a", st::Cancelled{})}, {"a"}, on_cancel, "pending", ""},
        {"cancelled after success", {job("a", st::Completed{"r"})}, {"a"}, on_cancel, "cancelled", ""},
        {"expression true", {job("a", st::Completed{"r"})}, {"a"}, RunCondition::of_expr("needs.a.result == 'success'"),
         "pending", ""},
        {"expression false", {job("a", st::Failed{"x"})}, {"a"}, RunCondition::of_expr("needs.a.result == 'success'"),
         "cancelled", ""},
        {"expression on the flags", {job("a", st::Failed{"x"})}, {"a"}, RunCondition::of_expr("${{ failure() }}"),
         "pending", ""},
        {"expression that does not parse", {job("a", st::Completed{"r"})}, {"a"}, RunCondition::of_expr("(("),
         "cancelled", ""},
    };
    for (const auto& c : cases) {
        // Each row gets its own stores, so no status carries over from one row to the next.
        ComputeJobStore s;
        for (const auto& n : c.needs) s.add(n);
        s.add(waiting(c.order, c.condition));
        // This stays empty although some needs are Completed: the release decision rests on the
        // statuses in the job store and does not require a stored result.
        JobResultStore results;
        Unblocked got = unblock_ready_jobs(s, results);
        EXPECT_EQ(status_name(s, "d"), c.status) << c.what;
        // At most one list is filled. For a row that expects "blocked" all of them stay empty, so
        // the comparison also proves that a waiting job is not reported.
        Unblocked want;
        if (c.status == "pending") want.released = {"d"};
        if (c.status == "failed") want.failed = {"d"};
        if (c.status == "cancelled") want.cancelled = {"d"};
        EXPECT_EQ(got, want) << c.what;
        // The pointer is null unless d is in the Failed state, so the reason is checked just for
        // the failed rows.
        if (const auto* f = s.get("d")->status.get<st::Failed>()) { EXPECT_EQ(f->reason, c.reason) << c.what; }
        // Compares whole jobs, not only their statuses: a pass may change d but must leave its
        // needs as they were.
        for (const auto& n : c.needs) EXPECT_EQ(*s.get(n.id), n) << c.what << ": a need changed";
    }
}

TEST(Needs, ChangesWithinAPassAndAcrossPasses) {
    // b fails for its failed need; c needs b. Whether c sees b's new status in the same pass
    // depends on the store's order, but after a second pass it has failed either way.
    ComputeJobStore s = store_of({job("a", st::Failed{"x"}), job("b", st::Blocked{{"a"}}), job("c", st::Blocked{{"b"}})});
    // No results are stored, since both chains below turn on statuses alone.
    JobResultStore results;
    Unblocked first = unblock_ready_jobs(s, results);
    EXPECT_EQ(status_name(s, "b"), "failed");
    Unblocked second = unblock_ready_jobs(s, results);
    EXPECT_EQ(status_name(s, "c"), "failed");
    // The sum holds for either store order. If c is visited after b, the first pass reports both
    // and the second none, 2 + 0; otherwise each pass reports one, 1 + 1. It also shows that a job
    // failed in one pass is not reported again by the next.
    EXPECT_EQ(first.failed.size() + second.failed.size(), 2u);
    // The reason names the direct need b, not a, where the chain of failures began.
    EXPECT_EQ(std::get<st::Failed>(s.get("c")->status.value).reason, "need b did not complete");
    // A released job is pending, which keeps its own dependants waiting.
    ComputeJobStore chain = store_of({job("a", st::Completed{"r"}), job("b", st::Blocked{{"a"}}), job("c", st::Blocked{{"b"}})});
    // One pass is enough here whatever the order: c sees b either still blocked or already
    // pending, and neither is a finished status.
    unblock_ready_jobs(chain, results);
    EXPECT_EQ(status_name(chain, "b"), "pending");
    EXPECT_EQ(status_name(chain, "c"), "blocked");
}

TEST(Needs, ReleaseWritesOutputsIntoTheJob) {
    // The id is "a" but the job key is "build". Blocked lists and j.needs use ids, while
    // expressions such as needs.build.outputs.ver use the key.
    ComputeJobStore s = store_of({job("a", st::Completed{"r"}, [](ComputeJob& j) { j.job_key = "build"; }),
                                  job("d", st::Blocked{{"a"}}, [](ComputeJob& j) {
                                      j.needs = {"a"};
                                      // The step condition below reads matrix.os, which is settled
                                      // from this map at release.
                                      j.matrix = {{"os", "linux"}};
                                      // "K" holds no reference and must come through the release
                                      // unchanged.
                                      j.config.env = {{"V", "${{ needs.build.outputs.ver }}"}, {"K", "keep"}};
                                      j.config.secrets = {{"S", "s-${{needs.build.outputs.ver}}"}};
                                      mw_compute::job::JobStep step;
                                      step.name = "v${{ needs.build.outputs.ver }}";
                                      // Holds the three kinds of reference: a known output, an
                                      // output the known need does not have, and a need that d
                                      // does not have. They become 1.2, nothing, and the unchanged
                                      // text.
                                      step.run = "echo ${{ needs.build.outputs.ver }} [${{ needs.build.outputs.none }}] ${{ needs.other.outputs.x }}";
                                      step.working_directory = "out/${{ needs.build.outputs.ver }}";
                                      // Mixes needs, env, matrix and steps in one condition. The
                                      // first three are known at release and become quoted
                                      // literals; steps.t is known only while the job runs and has
                                      // to survive as written.
                                      step.condition = RunCondition::of_expr(
                                          "needs.build.outputs.ver == '1.2' && env.V != '' && matrix.os == 'linux' && steps.t.outcome == 'success'");
                                      j.config.steps = {step};
                                  })});
    JobResultStore results;
    // Job a is already Completed, with the placeholder id "r". The call is still accepted, and it
    // is what puts the outputs into the result store, where the release finds them.
    ASSERT_TRUE(complete_job(s, results, result_of("a", {{"ver", "1.2"}})));
    // The need's own status now carries the result id.
    EXPECT_TRUE(s.get("a")->status.is(JobStatus::Kind::Completed));
    auto got = unblock_ready_jobs(s, results);
    EXPECT_EQ(got.released, (std::vector<std::string>{"d"}));
    const ComputeJob& d = *s.get("d");
    const auto& step = d.config.steps.at(0);
    EXPECT_EQ(step.name, "v1.2");
    EXPECT_EQ(step.run, "echo 1.2 [] ${{ needs.other.outputs.x }}");
    EXPECT_EQ(step.working_directory, "out/1.2");
    EXPECT_EQ(d.config.env, (std::map<std::string, std::string>{{"K", "keep"}, {"V", "1.2"}}));
    EXPECT_EQ(d.config.secrets, (std::map<std::string, std::string>{{"S", "s-1.2"}}));
    // env.V was itself a reference to the need's output. That it appears here as '1.2' shows that
    // conditions read the environment after its own references have been replaced.
    EXPECT_EQ(step.condition.expr, "'1.2' == '1.2' && '1.2' != '' && 'linux' == 'linux' && steps.t.outcome == 'success'");
}

// Both combinations have keys with a number at the end, yet the dependant addresses them as one
// need called "build". Their results and outputs have to be merged under that name.
TEST(Needs, MatrixJobOutputsReachTheJobsThatNeedIt) {
    const std::vector<std::string> siblings = {"m0", "m1"};
    // The status parameter is generic so that each call can pass a different status type, such as
    // Completed or Failed.
    auto combination = [&](const char* id, const char* key, auto status) {
        return job(id, status, [&](ComputeJob& j) {
            j.job_key = key;
            // The list holds both ids, so each job is also its own sibling here.
            // MatrixOfOneTwoAndMoreCombinations covers lists that leave the job itself out.
            j.matrix_siblings = siblings;
        });
    };
    ComputeJobStore s = store_of({combination("m0", "build-0", st::Completed{"r"}),
                                  combination("m1", "build-1", st::Completed{"r"}),
                                  job("d", st::Blocked{{"m0", "m1"}}, [](ComputeJob& j) {
                                      j.needs = {"m0", "m1"};
                                      j.config.env = {{"V", "${{ needs.build.outputs.ver }}"}};
                                      mw_compute::job::JobStep step;
                                      step.name = "show";
                                      step.run = "echo got version ${{ needs.build.outputs.ver }} on ${{ needs.build.outputs.os }}";
                                      step.condition = RunCondition::of_expr("needs.build.result == 'success'");
                                      j.config.steps = {step};
                                  })});
    JobResultStore results;
    ASSERT_TRUE(complete_job(s, results, result_of("m0", {{"ver", "1.0"}, {"os", "linux"}})));
    ASSERT_TRUE(complete_job(s, results, result_of("m1", {{"ver", "1.1"}})));
    // The list says which needs to look at, and the last argument names the job whose own env,
    // matrix and inputs go into the context.
    auto ctx = job_if_context(s, results, {"m0", "m1"}, "d");
    EXPECT_EQ(ctx.needs_results.at("build"), "success");
    // Outputs are merged name by name, not replaced as a whole: ver is set by both and m1, the
    // later need, wins with 1.1, while os comes from m0 alone and is kept.
    EXPECT_EQ(ctx.needs_outputs.at("build"), (std::map<std::string, std::string>{{"os", "linux"}, {"ver", "1.1"}}));
    EXPECT_EQ(unblock_ready_jobs(s, results).released, (std::vector<std::string>{"d"}));
    const ComputeJob& d = *s.get("d");
    EXPECT_EQ(d.config.steps.at(0).run, "echo got version 1.1 on linux");
    // needs.build.result is settled the same way as outputs are, with the merged result of both
    // combinations as the literal.
    EXPECT_EQ(d.config.steps.at(0).condition.expr, "'success' == 'success'");
    EXPECT_EQ(d.config.env.at("V"), "1.1");

    // One combination that failed makes the matrix job's result a failure.
    ComputeJobStore f = store_of({combination("m0", "build-0", st::Completed{"r"}),
                                  combination("m1", "build-1", st::Failed{"x"})});
    EXPECT_EQ(job_if_context(f, results, {"m0", "m1"}, "d").needs_results.at("build"), "failure");
    // A job whose key merely ends in digits, without siblings, is no matrix job.
    ComputeJobStore plain = store_of({job("p", st::Completed{"r"}, [](ComputeJob& j) { j.job_key = "step-2"; })});
    EXPECT_FALSE(job_if_context(plain, results, {"p"}, "d").needs_results.contains("step"));
}

TEST(Needs, ContextOfAJob) {
    ComputeJobStore s = store_of({
        failed_ok("a"),
        job("b", st::Cancelled{}, [](ComputeJob& j) { j.job_key = "lint"; }),
        job("c", st::Disputed{}),
        job("nokey", st::Completed{"r"}, [](ComputeJob& j) { j.job_key = ""; }),
        job("d", st::Blocked{{}}, [](ComputeJob& j) {
            // The env, matrix and inputs of d are given so that the context can be checked for the
            // job's own values as well as for those of its needs.
            j.config.env = {{"E", "1"}};
            j.matrix = {{"os", "mac"}};
            j.inputs = {{"level", "3"}};
        }),
    });
    JobResultStore results;
    // The result is added directly instead of through complete_job, which would mark a as
    // completed. It has to stay a failed job that has outputs.
    results.add(result_of("a", {{"k", "v"}}));
    auto only_a = job_if_context(s, results, {"a"}, "d");
    // Job a failed with continue_on_error set, so its result reads "success", and the flags below
    // agree with that.
    EXPECT_EQ(only_a.needs_results, (std::map<std::string, std::string>{{"a", "success"}}));
    EXPECT_EQ(only_a.needs_outputs.at("a"), (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_TRUE(only_a.success);
    EXPECT_FALSE(only_a.failure || only_a.cancelled);
    EXPECT_EQ(only_a.env, (std::map<std::string, std::string>{{"E", "1"}}));
    EXPECT_EQ(only_a.matrix.at("os"), "mac");
    EXPECT_EQ(only_a.inputs.at("level"), "3");

    // Adds a cancelled, a disputed and a missing need, and one with an empty key. The last two get
    // no entry in needs_results, as there is no job or no key to file them under.
    auto all = job_if_context(s, results, {"a", "b", "c", "gone", "nokey"}, "d");
    // A disputed job reads as "failure". The cancelled one is filed under its key "lint", not
    // under its id b.
    EXPECT_EQ(all.needs_results, (std::map<std::string, std::string>{{"a", "success"}, {"lint", "cancelled"}, {"c", "failure"}}));
    // Job b has no stored result, but its key still gets an entry with an empty map, so looking it
    // up does not throw.
    EXPECT_TRUE(all.needs_outputs.at("lint").empty());
    EXPECT_FALSE(all.success);
    // Failure and cancelled are separate flags and can be set together: here c is disputed and b
    // is cancelled.
    EXPECT_TRUE(all.failure && all.cancelled);

    // An empty needs list leaves success true, and an unknown job id gives a context without env
    // instead of an error.
    auto none = job_if_context(s, results, {}, "missing");
    EXPECT_TRUE(none.success);
    EXPECT_TRUE(none.env.empty() && none.needs_results.empty());
    // A missing need does not clear the success flag of the context. The release is stricter: in
    // ReleaseTable a missing need makes a job with the success condition fail.
    EXPECT_TRUE(job_if_context(ComputeJobStore{}, results, {"x"}, "d").success);
}

TEST(Needs, ReusableWorkflowCallOutputs) {
    // This job stands for a whole call. Its call_key "deploy" is the prefix of the called jobs'
    // keys, so jobs.push in an output expression means the job whose key is "deploy/push".
    auto call = job("call", st::Completed{"r"}, [](ComputeJob& j) {
        j.job_key = "caller";
        j.call_key = "deploy";
        // Only url can be resolved. The entry "twice" names a key held by both d1 and d2, whose
        // values 1 and 2 differ; "bad" lacks the ${{ }} wrapper; "absent" names an output that p
        // does not have.
        j.call_outputs = {{"url", "${{ jobs.push.outputs.url }}"},
                          {"twice", " ${{ jobs . dup . outputs . k }} "},
                          {"bad", "jobs.push.outputs.url"},
                          {"absent", "${{ jobs.push.outputs.none }}"}};
    });
    ComputeJobStore s = store_of({call,
                                  job("p", st::Completed{"r"}, [](ComputeJob& j) { j.job_key = "deploy/push"; }),
                                  job("d1", st::Completed{"r"}, [](ComputeJob& j) { j.job_key = "deploy/dup"; }),
                                  job("d2", st::Completed{"r"}, [](ComputeJob& j) { j.job_key = "deploy/dup"; }),
                                  job("after", st::Blocked{{"call"}}, [](ComputeJob& j) {
                                      // The step refers to the call by its call key, deploy, and
                                      // not by the caller's id or job key.
                                      j.config.steps = {{.name = "u", .run = "curl ${{ needs.deploy.outputs.url }}"}};
                                  })});
    JobResultStore results;
    results.add(result_of("p", {{"url", "https://x"}}));
    results.add(result_of("d1", {{"k", "1"}}));
    results.add(result_of("d2", {{"k", "2"}}));
    auto outputs = resolve_call_outputs(s, results, *s.get("call"));
    ASSERT_TRUE(outputs.has_value());
    EXPECT_EQ(outputs->first, "deploy");
    // Entries that cannot be resolved are left out of the map altogether; they do not appear with
    // empty values.
    EXPECT_EQ(outputs->second, (std::map<std::string, std::string>{{"url", "https://x"}}));
    // Job p is one of the called jobs and makes no call of its own, so there is no pair to return.
    EXPECT_FALSE(resolve_call_outputs(s, results, *s.get("p")).has_value());

    // The call's result is taken over the jobs it called; its outputs join the needs' outputs.
    auto ctx = job_if_context(s, results, {"call"}, "after");
    // One need gives two entries: the calling job under its own key, and the call as a whole under
    // the call key.
    EXPECT_EQ(ctx.needs_results, (std::map<std::string, std::string>{{"caller", "success"}, {"deploy", "success"}}));
    EXPECT_EQ(ctx.needs_outputs.at("deploy"), outputs->second);
    // The calling job itself is still Completed, so the changed result can only come from the jobs
    // it called. A called job that is still running already keeps the call from being a success.
    s.get_mut("d2")->status = st::Running{kT0, peer(1)};
    EXPECT_EQ(job_if_context(s, results, {"call"}, "after").needs_results.at("deploy"), "failure");
    // Job d2 is still running, which alone gave "failure" above. With d1 cancelled as well, the
    // cancellation takes precedence.
    s.get_mut("d1")->status = st::Cancelled{};
    EXPECT_EQ(job_if_context(s, results, {"call"}, "after").needs_results.at("deploy"), "cancelled");

    // Both called jobs are completed again before the pass, so that the release is checked with
    // the call in its successful state.
    s.get_mut("d1")->status = st::Completed{"r"};
    s.get_mut("d2")->status = st::Completed{"r"};
    unblock_ready_jobs(s, results);
    EXPECT_EQ(s.get("after")->config.steps[0].run, "curl https://x");
}

// Combinations built as a run builds them: ids "build-0"… (the plain key for one combination), and
// each job's siblings the other combinations, never itself.
TEST(Needs, MatrixOfOneTwoAndMoreCombinations) {
    struct Case {
        size_t combinations;
        std::string want_ver;  // the last combination's value wins
    };
    // A single combination is its own case, because its key has no number and its sibling list is
    // empty. Values run from v0, so n combinations end with v(n-1): three of them give v2.
    const Case cases[] = {{1, "v0"}, {2, "v1"}, {3, "v2"}};
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (size_t i = 0; i < c.combinations; ++i) ids.push_back("m" + std::to_string(i));
        ComputeJobStore s;
        for (size_t i = 0; i < c.combinations; ++i)
            s.add(job(ids[i], st::Running{kT0, peer(1)}, [&](ComputeJob& j) {
                // With one combination the key is already the name that dependants use. With more,
                // the number has to be dropped to arrive at "build".
                j.job_key = c.combinations == 1 ? "build" : "build-" + std::to_string(i);
                // For two combinations each list holds just one id, and for one combination none,
                // so the size of this list is not the number of combinations.
                for (const auto& other : ids)
                    if (other != j.id) j.matrix_siblings.push_back(other);
            }));
        s.add(job("d", st::Blocked{ids}, [&](ComputeJob& j) {
            j.needs = ids;
            j.config.steps = {{.name = "show", .run = "echo ${{ needs.build.outputs.ver }}",
                               .condition = RunCondition::of_expr("needs.build.result == 'success'")}};
        }));
        JobResultStore results;
        // The jobs are completed in the order of the needs list. Each writes the same output name,
        // so the value seen later shows which one the merge kept.
        for (size_t i = 0; i < c.combinations; ++i)
            ASSERT_TRUE(complete_job(s, results, result_of(ids[i], {{"ver", "v" + std::to_string(i)}})));
        auto ctx = job_if_context(s, results, ids, "d");
        ASSERT_TRUE(ctx.needs_results.contains("build")) << c.combinations;
        EXPECT_EQ(ctx.needs_results.at("build"), "success") << c.combinations;
        EXPECT_EQ(ctx.needs_outputs.at("build").at("ver"), c.want_ver) << c.combinations;
        // Completing the last combination does not release d by itself; that takes this pass over
        // the store.
        EXPECT_EQ(unblock_ready_jobs(s, results).released, (std::vector<std::string>{"d"})) << c.combinations;
        const auto& step = s.get("d")->config.steps.at(0);
        EXPECT_EQ(step.run, "echo " + c.want_ver) << c.combinations;
        EXPECT_EQ(step.condition.expr, "'success' == 'success'") << c.combinations;
    }
}

// Each run of a workflow brings its own jobs of a reusable-workflow call; the dependant of every
// run sees the outputs of its own run's called job.
TEST(Needs, CallOutputsOfEveryRun) {
    // Builds the two jobs of one run. Job keys are the same in every run and only the ids carry
    // the run's number, so a lookup by key alone would also find the jobs of other runs.
    auto run_jobs = [](const std::string& run) {
        std::vector<ComputeJob> out;
        out.push_back(job("push-" + run, st::Running{kT0, peer(1)}, [](ComputeJob& j) {
            j.job_key = "deploy/push";
            // Here one job is both ends of the call: it carries the call key and its outputs, and
            // its own key "deploy/push" makes it the job those outputs refer to.
            j.call_key = "deploy";
            j.call_outputs = {{"url", "${{ jobs.push.outputs.url }}"}};
        }));
        out.push_back(job("after-" + run, st::Blocked{{"push-" + run}}, [&](ComputeJob& j) {
            j.job_key = "after";
            j.needs = {"push-" + run};
            j.config.steps = {{.name = "u", .run = "curl ${{ needs.deploy.outputs.url }}",
                               .condition = RunCondition::of_expr("needs.deploy.result == 'success'")}};
        }));
        return out;
    };
    ComputeJobStore s;
    JobResultStore results;
    // Naming the type std::string turns each literal into a string, which the + on "push-" and the
    // other literals below needs.
    for (const std::string run : {"1", "2", "3"}) {
        // Jobs of earlier runs stay in the store. By the third round there are three jobs with the
        // key "deploy/push", each with a different url.
        for (auto& j : run_jobs(run)) s.add(std::move(j));
        ASSERT_TRUE(complete_job(s, results, result_of("push-" + run, {{"url", "https://run" + run}})));
        auto ctx = job_if_context(s, results, {"push-" + run}, "after-" + run);
        // The subscript creates an empty entry when a key is missing, so an absent output shows up
        // as a failed comparison with the run's number, not as an exception.
        EXPECT_EQ(ctx.needs_outputs["deploy"]["url"], "https://run" + run) << run;
        EXPECT_EQ(ctx.needs_results["deploy"], "success") << run;
        unblock_ready_jobs(s, results);
        const auto& step = s.get("after-" + run)->config.steps.at(0);
        EXPECT_EQ(step.run, "curl https://run" + run) << run;
        EXPECT_EQ(step.condition.expr, "'success' == 'success'") << run;
    }
    // A failed call of an earlier run does not make a later run's call a failure.
    s.get_mut("push-1")->status = st::Failed{"exit code 1"};
    EXPECT_EQ(job_if_context(s, results, {"push-3"}, "after-3").needs_results.at("deploy"), "success");
}

// Step conditions of a released job are settled also inside a "${{ }}" wrapper: the script is
// built later with a context that has no needs, here or on another node.
TEST(Needs, ReleaseSettlesWrappedStepConditions) {
    // Job a has no key of its own set here, and the conditions address it by its id, as needs.a.
    ComputeJobStore s = store_of({job("a", st::Running{kT0, peer(1)}), job("d", st::Blocked{{"a"}}, [](ComputeJob& j) {
                                      j.needs = {"a"};
                                      j.matrix = {{"arch", "amd64"}};
                                      // One step for each outcome: r depends on a result, o on an
                                      // output together with the matrix, n compares to false, and
                                      // s uses only steps, which the release cannot settle.
                                      j.config.steps = {
                                          {.name = "r", .run = "true",
                                           .condition = RunCondition::of_expr("${{ needs.a.result == 'success' }}")},
                                          {.name = "o", .run = "true",
                                           .condition = RunCondition::of_expr("${{ needs.a.outputs.go == 'yes' && matrix.arch == 'amd64' }}")},
                                          {.name = "n", .run = "true",
                                           .condition = RunCondition::of_expr("${{ needs.a.outputs.go == 'no' }}")},
                                          {.name = "s", .run = "true",
                                           .condition = RunCondition::of_expr("${{ steps.x.outcome == 'success' }}")},
                                      };
                                  })});
    JobResultStore results;
    ASSERT_TRUE(complete_job(s, results, result_of("a", {{"go", "yes"}})));
    ASSERT_EQ(unblock_ready_jobs(s, results).released, (std::vector<std::string>{"d"}));
    const auto& steps = s.get("d")->config.steps;
    // An empty context stands in for the later one without needs. A condition can come out true
    // here only if everything it depends on is already in its text.
    const mw_compute::ifexpr::IfContext none;
    EXPECT_TRUE(mw_compute::ifexpr::eval(steps[0].condition.expr, none)) << steps[0].condition.expr;
    EXPECT_TRUE(mw_compute::ifexpr::eval(steps[1].condition.expr, none)) << steps[1].condition.expr;
    EXPECT_FALSE(mw_compute::ifexpr::eval(steps[2].condition.expr, none)) << steps[2].condition.expr;
    // The wrapper is gone along with the reference. The output go was "yes", so the condition
    // compares two literals and is false.
    EXPECT_EQ(steps[2].condition.expr, "'yes' == 'no'");
    // Nothing here is known of steps: the condition stays as written, for the script's guard.
    EXPECT_EQ(steps[3].condition.expr, "${{ steps.x.outcome == 'success' }}");
}

TEST(Needs, SubstituteNeeds) {
    // Just one need with one output is known, so each row below tests either this pair, another
    // output of build, or a name outside it.
    const NeedsOutputs build = {{"build", {{"ver", "1.2"}}}};
    struct Case {
        std::string text;
        std::string want;
    };
    // Only outputs of a known need are touched. An output that need lacks becomes empty, with the
    // text around it kept, which is why two spaces remain between a and b. References to other
    // needs, to a need's result or to the matrix stay as written, and so does one without its
    // closing braces.
    const Case cases[] = {
        {"v=${{ needs.build.outputs.ver }}", "v=1.2"},
        {"${{needs.build.outputs.ver}}", "1.2"},
        {"${{  needs.build.outputs.ver }}", ""},  // other spacing: only the second phase, which empties it
        {"[${{ needs.build.outputs.nope }}]", "[]"},
        {"${{ needs.other.outputs.ver }}", "${{ needs.other.outputs.ver }}"},
        {"${{ needs.build.result }}", "${{ needs.build.result }}"},
        {"${{ matrix.os }} ${{ needs.build.outputs.ver }}", "${{ matrix.os }} 1.2"},
        {"a ${{ needs.build.outputs.x }}${{ needs.build.outputs.y }} b", "a  b"},
        {"${{ needs.build.outputs.x", "${{ needs.build.outputs.x"},
        {"no references", "no references"},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute_needs(c.text, build), c.want) << c.text;
    // With no needs known, build is an unknown need like any other, so the reference is kept and
    // not emptied.
    EXPECT_EQ(substitute_needs("${{ needs.build.outputs.ver }}", {}), "${{ needs.build.outputs.ver }}");
}

TEST(Completion, CompleteAndFail) {
    ComputeJobStore s = store_of({job("run", st::Running{kT0, peer(1)}), job("cut", st::Running{kT0, peer(1)})});
    JobResultStore results;
    // An unknown job is turned away before anything is stored, as the size check on the next line
    // shows. For a cancelled job, further down, the result is kept.
    EXPECT_FALSE(complete_job(s, results, result_of("unknown")));
    EXPECT_EQ(results.size(), 0u);

    // Kept in a variable because its id is needed twice: for the expected status, and for the
    // clash at the end of the test.
    JobResult r = result_of("run", {{"o", "1"}});
    EXPECT_TRUE(complete_job(s, results, r));
    EXPECT_EQ(s.get("run")->status, JobStatus(st::Completed{r.id}));
    // Asserted, not just expected, because the next line dereferences the pointer.
    ASSERT_NE(results.for_job("run"), nullptr);
    EXPECT_EQ(results.for_job("run")->outputs.at("o"), "1");

    // A user cancelled the job while it ran: the end of the run does not overwrite that.
    s.get_mut("cut")->status = st::Cancelled{};
    JobResult late = result_of("cut");
    // False means that the status did not change, not that the result was dropped: the lookup by
    // id below still finds it.
    EXPECT_FALSE(complete_job(s, results, late));
    EXPECT_EQ(status_name(s, "cut"), "cancelled");
    EXPECT_NE(results.get(late.id), nullptr);
    // Failing a cancelled job has no effect either, so the first ending stands whichever way the
    // run ends.
    EXPECT_TRUE(fail_job_fail_fast(s, "cut", "exit code 1").empty());
    EXPECT_EQ(status_name(s, "cut"), "cancelled");

    EXPECT_TRUE(fail_job_fail_fast(s, "nope", "x").empty());
    // Cancelled is protected but Completed is not: a completed job can still be turned into a
    // failed one. The returned list is empty because no siblings were cancelled.
    EXPECT_TRUE(fail_job_fail_fast(s, "run", "exit code 3").empty());
    EXPECT_EQ(s.get("run")->status, JobStatus(st::Failed{"exit code 3"}));

    // A result whose id another job's result holds completes nothing.
    s.add(job("other", st::Running{kT0, peer(2)}));
    JobResult clash = result_of("other");
    // Gives the new result an id that is already taken by the result of "run". The call is
    // refused, and "other" stays running instead of pointing at another job's result.
    clash.id = r.id;
    EXPECT_FALSE(complete_job(s, results, clash));
    EXPECT_EQ(status_name(s, "other"), "running");
}

TEST(Completion, FailFastSiblings) {
    // Includes the failing job m0 itself and an id without a job. Neither may appear among the
    // cancelled entries.
    const std::vector<std::string> ids = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "gone"};
    auto sib = [&](std::string id, JobStatus status, bool fail_fast = true) {
        return job(std::move(id), std::move(status), [&](ComputeJob& j) {
            j.matrix_siblings = ids;
            j.fail_fast = fail_fast;
        });
    };
    // Only m0 takes the varying flag and its siblings always have it set, so the two stores show
    // that the failing job's own setting decides.
    auto make = [&](bool fail_fast) {
        return store_of({sib("m0", st::Running{kT0, peer(1)}, fail_fast), sib("m1", st::Pending{}), sib("m2", st::Blocked{{}}),
                         sib("m3", st::Matched{kT0, peer(3)}), sib("m4", st::Verifying{"r", peer(1), kT0, std::nullopt}),
                         sib("m5", st::Verifying{"r", peer(1), kT0, peer(5)}), sib("m6", st::Running{kT0, peer(6)}),
                         sib("m7", st::Completed{"r"})});
    };
    ComputeJobStore s = make(true);
    auto cancelled = fail_job_fail_fast(s, "m0", "exit code 1");
    // An entry has its flag set and a peer filled in where the status names a peer to be told: m3
    // was matched to peer 3 and m5 is being verified by peer 5. Job m4 has no verifier yet, so it
    // is cancelled without one, and peer 1 from its earlier run is not listed. The list is not
    // sorted first, so its order is checked too.
    EXPECT_EQ(cancelled, (std::vector<CancelEntry>{{"m1", false, {}},
                                                    {"m2", false, {}},
                                                    {"m3", true, peer(3)},
                                                    {"m4", false, {}},
                                                    {"m5", true, peer(5)}}));
    EXPECT_EQ(s.get("m0")->status, JobStatus(st::Failed{"exit code 1"}));
    for (const char* id : {"m1", "m2", "m3", "m4", "m5"}) EXPECT_EQ(status_name(s, id), "cancelled") << id;
    // A sibling that is already running is left to finish, and a completed one keeps its status.
    EXPECT_EQ(status_name(s, "m6"), "running");
    EXPECT_EQ(status_name(s, "m7"), "completed");

    ComputeJobStore no_ff = make(false);
    // Called directly while m0 is still running, to show that the flag is checked here and not
    // only in fail_job_fail_fast.
    EXPECT_TRUE(cancel_matrix_siblings(no_ff, "m0").empty());
    // The empty list means that no sibling was cancelled.
    EXPECT_TRUE(fail_job_fail_fast(no_ff, "m0", "x").empty());
    EXPECT_EQ(status_name(no_ff, "m1"), "pending");
    EXPECT_TRUE(cancel_matrix_siblings(no_ff, "nope").empty());
}

TEST(Completion, ConcurrencyGroupCancellation) {
    // The group defaults to "deploy", so only the job that must be left alone for its group has to
    // name another.
    auto g = [](std::string id, JobStatus status, std::string group = "deploy") {
        return job(std::move(id), std::move(status), [&](ComputeJob& j) { j.concurrency_group = group; });
    };
    ComputeJobStore s = store_of({g("old-p", st::Pending{}), g("old-b", st::Blocked{{"x"}}),
                                  g("old-m", st::Matched{kT0, peer(4)}), g("old-v", st::Verifying{"r", peer(1), kT0, peer(6)}),
                                  g("old-r", st::Running{kT0, peer(5)}), g("old-done", st::Completed{"r"}),
                                  g("new", st::Pending{}), g("elsewhere", st::Pending{}, "other"), job("none")});
    // An empty group name matches nothing. Otherwise a job that belongs to no group, such as
    // "none", would be cancelled along with all others like it.
    EXPECT_TRUE(cancel_group_jobs(s, "", {}).empty());
    // The last argument lists ids to spare. The new job is in the same group and pending, so
    // without it the job would cancel itself.
    auto got = cancel_group_jobs(s, "deploy", {"new"});
    // Sorted by id so that the comparison does not depend on the order in which the store is
    // walked.
    std::sort(got.begin(), got.end(), [](const CancelEntry& a, const CancelEntry& b) { return a.job_id < b.job_id; });
    EXPECT_EQ(got, (std::vector<CancelEntry>{{"old-b", false, {}},
                                              {"old-m", true, peer(4)},
                                              {"old-p", false, {}},
                                              {"old-v", true, peer(6)}}));
    for (const char* id : {"old-p", "old-b", "old-m", "old-v"}) EXPECT_EQ(status_name(s, id), "cancelled") << id;
    // As with matrix siblings, waiting, matched and verifying jobs are cancelled, while running
    // and finished ones are not.
    EXPECT_EQ(status_name(s, "old-r"), "running");
    EXPECT_EQ(status_name(s, "old-done"), "completed");
    EXPECT_EQ(status_name(s, "new"), "pending");
    EXPECT_EQ(status_name(s, "elsewhere"), "pending");
    EXPECT_EQ(status_name(s, "none"), "pending");
}

TEST(Completion, PrunedJobsTakeTheirResults) {
    ComputeJobStore s = store_of({job("done", st::Completed{"r"}), job("live")});
    JobResultStore results;
    results.add(result_of("done"));
    // Job "live" is pending and yet has a result, which shows that results are removed with their
    // jobs and not by a sweep of the result store.
    results.add(result_of("live"));
    // A zero age limit and a cap of zero finished jobs. A job seen finished for the first time has
    // age 0, which is not beyond a limit of 0, so it is the cap that lets a single pass remove it.
    mw_compute::job::JobRetention keep_none{std::chrono::seconds(0), 0};
    EXPECT_EQ(prune_finished_jobs(s, results, kT0, keep_none), (std::vector<std::string>{"done"}));
    EXPECT_EQ(results.for_job("done"), nullptr);
    EXPECT_NE(results.for_job("live"), nullptr);
    EXPECT_EQ(s.size(), 1u);
}
