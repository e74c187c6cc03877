// What happens in the job store when jobs finish: results, fail-fast, concurrency groups, and the
// release of jobs that wait for others, with their needs' outputs filled in.
#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>

#include "mw_jobs/dispatch.hpp"
#include "mw_workflow/ifexpr_shell.hpp"
#include "mw_workflow/workflow_job.hpp"
#include "mw_core/identity.hpp"

namespace mw_compute::dispatch {

using Kind = job::JobStatus::Kind;
using job::RunCondition;

namespace {

// The entry of a job about to be cancelled, naming the worker that holds it.
CancelEntry cancel_entry(const ComputeJob& j) {
    // Taken before the status is overwritten, because the worker's id lives inside the Matched or
    // Verifying status and is gone once that becomes Cancelled. A pending or blocked job gives an
    // entry with had_worker false and an empty worker.
    CancelEntry e{j.id, false, {}};
    if (const auto* m = j.status.get<job::status::Matched>()) {
        e.had_worker = true;
        e.worker = m->worker;
    } else if (const auto* v = j.status.get<job::status::Verifying>(); v && v->second_worker) {
        // A verifying job names its second worker, and one that has no second worker yet gives an
        // entry without a worker.
        e.had_worker = true;
        e.worker = *v->second_worker;
    }
    return e;
}

// Pending, blocked, matched or verifying: not yet running, not finished.
bool not_started(const ComputeJob& j) {
    // Running is left out on purpose of the test: the cancel functions below skip a job that
    // already runs and let it go on.
    return j.status.is(Kind::Pending) || j.status.is(Kind::Blocked) || j.status.is(Kind::Matched) ||
           j.status.is(Kind::Verifying);
}

// Hands back a reference, not a copy, so it holds only as long as the result stays in the store.
// The static empty map gives a job without a result something lasting to refer to.
const std::map<std::string, std::string>& latest_outputs(const JobResultStore& results, std::string_view job_id) {
    static const std::map<std::string, std::string> kNone;
    const JobResult* r = results.for_job(job_id);
    return r ? r->outputs : kNone;
}


// A failed job with continue_on_error passes here. Disputed, cancelled and unfinished jobs do not,
// so callers that test for cancellation separately treat the rest as failures.
bool counts_as_success(const ComputeJob& j) {
    return j.status.is(Kind::Completed) || (j.status.is(Kind::Failed) && j.continue_on_error);
}

// The workflow job key of one combination of a matrix job ("build" for "build-1"); nothing for a
// job that did not expand into several. The siblings leave the job itself out, so a matrix of two
// gives each combination one sibling. A matrix of one keeps the plain key and needs no mapping.
std::optional<std::string> matrix_key_of(const ComputeJob& j) {
    if (j.matrix_siblings.empty()) return std::nullopt;
    // The last dash counts, so "build-linux-2" gives "build-linux". A key with no dash, with
    // nothing before it ("-1") or nothing after it ("build-") is no combination.
    auto dash = j.job_key.rfind('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == j.job_key.size()) return std::nullopt;
    // A suffix that is not all digits belongs to the name: "build-x" gives nothing, even for a job
    // with siblings.
    for (size_t i = dash + 1; i < j.job_key.size(); ++i)
        if (j.job_key[i] < '0' || j.job_key[i] > '9') return std::nullopt;
    return j.job_key.substr(0, dash);
}

// What "needs.<key>" means for a matrix job: the outputs of all its combinations, a later
// combination's value winning for a name two of them set, and a result that is success only
// when every combination counts as one.
struct MatrixNeed {
    std::map<std::string, std::string> outputs;
    // Both flags can be set at once. job_if_context lets cancelled win over failed.
    bool failed = false, cancelled = false;
};

// Folds the needs into one entry for each matrix key, in the order the keys first turn up. With
// build-1 completed and tag=a, then build-2 failed and tag=b, the result is a single "build" entry
// with tag=b and failed set. Needs that are gone from the store or are no matrix combination add
// nothing.
std::vector<std::pair<std::string, MatrixNeed>> matrix_needs(const ComputeJobStore& jobs, const JobResultStore& results,
                                                             const std::vector<std::string>& needs) {
    std::vector<std::pair<std::string, MatrixNeed>> out;
    for (const auto& id : needs) {
        const ComputeJob* n = jobs.get(id);
        if (!n) continue;
        auto key = matrix_key_of(*n);
        if (!key) continue;
        auto at = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == *key; });
        // Inserting may move the vector's storage, so the iterator is taken again from insert.
        if (at == out.end()) at = out.insert(out.end(), {*key, MatrixNeed{}});
        for (const auto& [k, v] : latest_outputs(results, id)) at->second.outputs.insert_or_assign(k, v);
        if (n->status.is(Kind::Cancelled)) at->second.cancelled = true;
        else if (!counts_as_success(*n)) at->second.failed = true;
    }
    return out;
}

// The jobs whose key `match` accepts, taken from the dependant's own needs when any of them
// matches: every run of a workflow brings its own copies of a call's jobs, and the dependant
// needs those of its run. Without such a need, the whole store is looked through.
template <class Match>
std::vector<const ComputeJob*> jobs_of_run(const ComputeJobStore& jobs, std::span<const std::string> scope,
                                           Match&& match) {
    // Pointers to jobs inside the store, so the caller must be done with them before those jobs
    // are removed. The search for duplicates matters when a need is listed twice:
    // resolve_call_outputs wants exactly one match and would drop the output.
    std::vector<const ComputeJob*> out;
    for (const auto& id : scope)
        if (const ComputeJob* j = jobs.get(id); j && match(j->job_key) &&
                                                std::find(out.begin(), out.end(), j) == out.end())
            out.push_back(j);
    if (!out.empty()) return out;
    // Copies of a job from several runs can all match here. resolve_call_outputs then finds more
    // than one and leaves the output out rather than pick between runs.
    jobs.for_each([&](const ComputeJob& j) {
        if (match(j.job_key)) out.push_back(&j);
    });
    return out;
}

// The result of a reusable-workflow call over the jobs it called.
std::string call_result(const ComputeJobStore& jobs, const std::string& call_name, std::span<const std::string> scope) {
    // The slash ends the name, so a call "ci" takes in "ci/build" but not "ci2/build".
    const std::string prefix = call_name + "/";
    bool cancelled = false, failure = false;
    for (const ComputeJob* j : jobs_of_run(jobs, scope, [&](const std::string& key) { return key.starts_with(prefix); })) {
        if (j->status.is(Kind::Cancelled)) cancelled = true;
        else if (!counts_as_success(*j)) failure = true;
    }
    // One cancelled job outweighs any number of failed ones, and a call with no matching jobs
    // counts as a success.
    return cancelled ? "cancelled" : failure ? "failure" : "success";
}

// Which of the three slots a finished need writes, or that it has not finished.
struct Slots {
    // Each slot keeps the id of the last need that wrote it. "blocking" is what stops a job with
    // the Success condition, while "failed" is the wider set that a Failure condition looks at.
    std::optional<std::string> failed, blocking, cancelled;
    bool unfinished = false;
};

Slots read_needs(const ComputeJobStore& jobs, const std::vector<std::string>& needs) {
    Slots s;
    for (const auto& id : needs) {
        const ComputeJob* n = jobs.get(id);
        // A need that is no longer in the store counts as finished and blocking. Were it taken as
        // unfinished, its dependant would wait for a job that cannot finish.
        if (!n) {
            s.failed = s.blocking = id;
            continue;
        }
        switch (n->status.kind()) {
            case Kind::Completed: break;
            // With continue_on_error the need writes "failed" but not "blocking", so dependants
            // with the Success condition still go ahead, as do those with Failure.
            case Kind::Failed:
                s.failed = id;
                if (!n->continue_on_error) s.blocking = id;
                break;
            case Kind::Disputed: s.failed = s.blocking = id; break;
            case Kind::Cancelled: s.failed = s.blocking = s.cancelled = id; break;
            // Pending, blocked, matched, verifying and running needs end up here, and one of them
            // is enough to hold the dependant back.
            default: s.unfinished = true; break;
        }
    }
    return s;
}

// Lists each need under its own key, then the reusable-workflow call it belongs to, and the matrix
// keys last. The order has weight: substitute_needs replaces entry by entry, so when two entries
// share a name and an output, the earlier one fills the reference.
NeedsOutputs needs_outputs(const ComputeJobStore& jobs, const JobResultStore& results,
                           const std::vector<std::string>& needs) {
    NeedsOutputs out;
    std::unordered_set<std::string> call_names;
    for (const auto& id : needs) {
        const ComputeJob* n = jobs.get(id);
        if (!n || n->job_key.empty()) continue;
        out.emplace_back(n->job_key, latest_outputs(results, id));
        // Several needs can belong to the same call. The set of names lets the call in once, at
        // the first of them.
        if (auto call = resolve_call_outputs(jobs, results, *n, needs); call && call_names.insert(call->first).second)
            out.push_back(std::move(*call));
    }
    for (auto& [key, need] : matrix_needs(jobs, results, needs)) out.emplace_back(key, std::move(need.outputs));
    return out;
}

// Turns a blocked job into a pending one, with text and conditions filled in from its finished
// needs. unblock_ready_jobs calls it once no need is unfinished, so the outputs read here are
// those the needs ended with.
void release(ComputeJobStore& jobs, const JobResultStore& results, ComputeJob& j, const std::vector<std::string>& needs) {
    NeedsOutputs outputs = needs_outputs(jobs, results, needs);
    // This destroys the Blocked status together with its list of needs. The `needs` argument must
    // therefore not refer to that list, which is why the caller passes its own copy.
    j.status = job::status::Pending{};
    // With no outputs listed, substitute_needs would hand each text back unchanged, so the walk
    // over the steps is skipped.
    if (!outputs.empty()) {
        for (auto& step : j.config.steps) {
            step.name = substitute_needs(step.name, outputs);
            step.run = substitute_needs(step.run, outputs);
            if (step.working_directory) step.working_directory = substitute_needs(*step.working_directory, outputs);
        }
        // Has to come before the context is built below: job_if_context copies the job's env from
        // the store, and step conditions should see the filled-in values.
        for (auto& [k, v] : j.config.env) v = substitute_needs(v, outputs);
        for (auto& [k, v] : j.config.secrets) v = substitute_needs(v, outputs);
    }
    // Step conditions become literals as far as the context knows them; references to steps are
    // left for the job script.
    ifexpr::IfContext ctx = job_if_context(jobs, results, needs, j.id);
    static const std::vector<std::string> kRoots = {"needs", "inputs", "matrix", "env", "marrowfen"};
    for (auto& step : j.config.steps)
        if (step.condition.kind == RunCondition::Kind::Expr)
            step.condition.expr = ifexpr::settle_condition(step.condition.expr, ctx, kRoots);
}

}  // namespace

bool complete_job(ComputeJobStore& jobs, JobResultStore& results, JobResult result) {
    ComputeJob* j = jobs.get_mut(result.job_id);
    if (!j) return false;
    // A user's cancel wins over a run that ended after it; the run's result is still kept.
    bool cancelled = j->status.is(Kind::Cancelled);
    // The id is copied now because the whole result is moved into the store on the next line, and
    // the Completed status needs it afterwards.
    std::string result_id = result.id;
    // add stands on the left of the || so that it runs for a cancelled job too. With the operands
    // swapped, the result of a cancelled job would never be stored. When add refuses the result,
    // the job keeps its status.
    if (!results.add(std::move(result)) || cancelled) return false;
    j->status = job::status::Completed{std::move(result_id)};
    return true;
}

// Does something only for a matrix job with fail_fast set. The entries returned tell the caller
// which siblings were cancelled and which workers held them.
std::vector<CancelEntry> cancel_matrix_siblings(ComputeJobStore& jobs, std::string_view job_id) {
    std::vector<CancelEntry> out;
    const ComputeJob* j = jobs.get(job_id);
    if (!j || j->matrix_siblings.empty() || !j->fail_fast) return out;
    // The loop works on copies of the list and the id, so it does not depend on the job's own
    // entry while it changes others in the store.
    const std::vector<std::string> siblings = j->matrix_siblings;
    const std::string own = j->id;
    for (const auto& id : siblings) {
        if (id == own) continue;
        ComputeJob* s = jobs.get_mut(id);
        // A sibling that is gone, running or finished is passed over and gets no entry.
        if (!s || !not_started(*s)) continue;
        out.push_back(cancel_entry(*s));
        s->status = job::status::Cancelled{};
    }
    return out;
}

// Marks the job failed first, then cancels its siblings. A job that was cancelled stays so, and
// its late failure cancels nothing. An empty return can also mean that there was no sibling left
// to cancel.
std::vector<CancelEntry> fail_job_fail_fast(ComputeJobStore& jobs, std::string_view job_id, std::string reason) {
    ComputeJob* j = jobs.get_mut(job_id);
    if (!j || j->status.is(Kind::Cancelled)) return {};
    j->status = job::status::Failed{std::move(reason)};
    return cancel_matrix_siblings(jobs, job_id);
}

std::vector<CancelEntry> cancel_group_jobs(ComputeJobStore& jobs, std::string_view group,
                                           const std::set<std::string, std::less<>>& keep) {
    std::vector<CancelEntry> out;
    // An empty name means no group. Without this return it would equal the field of each job that
    // has no group and cancel those that have not started.
    if (group.empty()) return out;
    jobs.for_each_mut([&](ComputeJob& j) {
        // Jobs listed in `keep` are spared even when they are in the group and not started.
        if (j.concurrency_group != group || keep.contains(j.id) || !not_started(j)) return;
        out.push_back(cancel_entry(j));
        j.status = job::status::Cancelled{};
    });
    return out;
}

// Makes one pass over the blocked jobs. A job failed or cancelled here already counts as a
// finished need for those later in the list, but those passed earlier stay blocked until the next
// call. A chain of dependants can therefore take several calls to settle.
Unblocked unblock_ready_jobs(ComputeJobStore& jobs, const JobResultStore& results) {
    struct Waiting {
        std::string id;
        std::vector<std::string> needs;
        RunCondition condition;
    };
    // Ids, needs and conditions are copied out first, since the second loop overwrites the very
    // Blocked statuses they come from.
    std::vector<Waiting> waiting;
    jobs.for_each([&](const ComputeJob& j) {
        if (const auto* b = j.status.get<job::status::Blocked>()) waiting.push_back({j.id, b->needs, j.condition});
    });
    Unblocked out;
    for (const auto& w : waiting) {
        Slots s = read_needs(jobs, w.needs);
        // This comes before any condition is looked at, so even a job with the Always condition
        // waits until its needs have finished.
        if (s.unfinished) continue;
        bool go = false;
        switch (w.condition.kind) {
            case RunCondition::Kind::Success: go = !s.blocking; break;
            case RunCondition::Kind::Failure: go = s.failed.has_value(); break;
            case RunCondition::Kind::Always: go = true; break;
            case RunCondition::Kind::Cancelled: go = s.cancelled.has_value(); break;
            case RunCondition::Kind::Expr:
                // The job is still blocked at this point and its env not yet filled in, so the
                // condition sees the env text as it was submitted.
                go = ifexpr::eval(w.condition.expr, job_if_context(jobs, results, w.needs, w.id));
                break;
        }
        // Not null: the id came from the store above, and nothing in this loop removes jobs.
        ComputeJob* j = jobs.get_mut(w.id);
        if (go) {
            release(jobs, results, *j, w.needs);
            out.released.push_back(w.id);
        } else if (w.condition.kind == RunCondition::Kind::Success) {
            j->status = job::status::Failed{"need " + *s.blocking + " did not complete"};
            out.failed.push_back(w.id);
        } else {
            j->status = job::status::Cancelled{};
            out.cancelled.push_back(w.id);
        }
    }
    return out;
}

// Gathers what a condition may refer to: results and outputs by need, the overall success, failure
// and cancelled flags, and the job's own env, matrix and inputs. Direct needs are entered first,
// and calls and matrix keys only fill names still free.
ifexpr::IfContext job_if_context(const ComputeJobStore& jobs, const JobResultStore& results,
                                 const std::vector<std::string>& needs, std::string_view job_id) {
    ifexpr::IfContext ctx;
    if (needs.empty()) ctx.success = true;
    // Needs that are not in the store add nothing, as in the loop below.
    if (jobs.empty()) {
        ctx.success = true;
        return ctx;
    }
    for (const auto& id : needs) {
        const ComputeJob* n = jobs.get(id);
        if (!n || n->job_key.empty()) continue;
        // Starts as failure so that a disputed or unfinished need is never reported as a success.
        std::string result = "failure";
        if (counts_as_success(*n)) result = "success";
        else if (n->status.is(Kind::Cancelled)) result = "cancelled";
        if (result == "cancelled") ctx.cancelled = true;
        if (result == "failure") ctx.failure = true;
        ctx.needs_results.insert_or_assign(n->job_key, result);
        ctx.needs_outputs.insert_or_assign(n->job_key, latest_outputs(results, id));
        if (auto call = resolve_call_outputs(jobs, results, *n, needs)) {
            // try_emplace keeps what is there: a direct need with the same key as the call stays
            // in place, and of several needs from one call the first one fills the entry.
            ctx.needs_outputs.try_emplace(call->first, call->second);
            // Asked first so that call_result does not go through the call's jobs again for each
            // further need from the same call.
            if (!ctx.needs_results.contains(call->first))
                ctx.needs_results.emplace(call->first, call_result(jobs, call->first, needs));
        }
    }
    // Adds the plain key next to the numbered ones, so both needs.build and needs.build-1 can be
    // looked up.
    for (auto& [key, need] : matrix_needs(jobs, results, needs)) {
        ctx.needs_results.try_emplace(key, need.cancelled ? "cancelled" : need.failed ? "failure" : "success");
        ctx.needs_outputs.try_emplace(key, std::move(need.outputs));
    }
    // Set after the loop because a single failed or cancelled need, wherever it stands in the
    // list, rules success out.
    if (!needs.empty()) ctx.success = !ctx.failure && !ctx.cancelled;
    // For an id that is not in the store, env, matrix and inputs stay empty.
    if (const ComputeJob* j = jobs.get(job_id)) {
        ctx.env = j->config.env;
        ctx.matrix = j->matrix;
        ctx.inputs = j->inputs;
    }
    return ctx;
}

std::optional<std::pair<std::string, std::map<std::string, std::string>>> resolve_call_outputs(
    const ComputeJobStore& jobs, const JobResultStore& results, const ComputeJob& job) {
    // The empty scope sends the search straight to the whole store.
    return resolve_call_outputs(jobs, results, job, {});
}

// Works out a call's declared outputs from the jobs inside it. With call_key "ci" and a reference
// parsed as job "build" and output "tag", the value is output "tag" of the job with key
// "ci/build". A reference that cannot be parsed or found is left out, but the call's name is still
// returned, so substitute_needs can blank references to it.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> resolve_call_outputs(
    const ComputeJobStore& jobs, const JobResultStore& results, const ComputeJob& job,
    std::span<const std::string> scope) {
    if (!job.call_key || job.call_outputs.empty()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [name, ref] : job.call_outputs) {
        auto parsed = workflow::parse_call_output_ref(ref);
        if (!parsed) continue;
        const std::string key = *job.call_key + "/" + parsed->first;
        auto inner = jobs_of_run(jobs, scope, [&](const std::string& k) { return k == key; });
        if (inner.size() != 1) continue;
        const auto& outputs = latest_outputs(results, inner.front()->id);
        if (auto it = outputs.find(parsed->second); it != outputs.end()) out.insert_or_assign(name, it->second);
    }
    return std::pair{*job.call_key, std::move(out)};
}

std::string substitute_needs(std::string_view text, const NeedsOutputs& needs) {
    std::string out(text);
    auto replace_all = [&](const std::string& from, const std::string& to) {
        // Steps past the text just put in. A value that contains the searched reference would
        // otherwise be replaced again without end.
        for (size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += to.size()) out.replace(at, from.size(), to);
    };
    for (const auto& [name, outputs] : needs)
        for (const auto& [key, value] : outputs) {
            replace_all("${{ needs." + name + ".outputs." + key + " }}", value);
            replace_all("${{needs." + name + ".outputs." + key + "}}", value);
        }
    // What is left of references to listed needs names outputs they do not have: empty text.
    size_t pos = 0;
    while (true) {
        size_t open = out.find("${{", pos);
        if (open == std::string::npos) break;
        // An opening without a closing ends the scan, and the rest of the text stays as it is.
        size_t close = out.find("}}", open + 3);
        if (close == std::string::npos) break;
        std::string inner = mw_core::identity::trim(std::string_view(out).substr(open + 3, close - open - 3));
        std::vector<std::string_view> parts;
        for (size_t start = 0;;) {
            size_t dot = inner.find('.', start);
            // The parts are views into `inner`, which lives for this round of the loop only, as
            // they do.
            parts.push_back(std::string_view(inner).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        bool listed = false;
        // Exactly four parts, as in needs.build.outputs.tag. The name must also be among the
        // listed needs, and other expressions are kept for whoever evaluates them later.
        if (parts.size() == 4 && parts[0] == "needs" && parts[2] == "outputs")
            for (const auto& [name, outputs] : needs) listed = listed || name == parts[1];
        if (listed) {
            out.erase(open, close + 2 - open);
            // The text behind the reference has moved up to `open`, so the scan goes on from
            // there. A reference directly after the erased one would be missed otherwise.
            pos = open;
        } else {
            pos = close + 2;
        }
    }
    return out;
}

// Works on a copy, so the stored job keeps its conditions as written.
job::JobConfig settled_config(const ComputeJob& job) {
    // Shorter than the list in release: the context built here holds no results of needs, so
    // "needs" is not named as a root it can settle.
    static const std::vector<std::string> kRoots = {"inputs", "matrix", "env"};
    ifexpr::IfContext ctx;
    ctx.inputs = job.inputs;
    ctx.matrix = job.matrix;
    ctx.env = job.config.env;
    job::JobConfig config = job.config;
    for (auto& step : config.steps)
        if (step.condition.kind == RunCondition::Kind::Expr)
            step.condition.expr = ifexpr::settle_condition(step.condition.expr, ctx, kRoots);
    return config;
}

std::vector<std::string> prune_finished_jobs(ComputeJobStore& jobs, JobResultStore& results, UtcTime now,
                                             const job::JobRetention& retention) {
    auto dropped = jobs.prune_finished(now, retention);
    // The job store knows nothing of results, so they are removed here by the ids it dropped.
    // Otherwise they would outlive their jobs.
    for (const auto& id : dropped) results.remove_job(id);
    return dropped;
}

}  // namespace mw_compute::dispatch
