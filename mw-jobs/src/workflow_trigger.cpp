// Triggering workflows, recording their runs and rerunning the failed part of a run.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "mw_jobs/workflow_runs.hpp"
#include "mw_workflow/workflow_snapshot.hpp"
#include "mw_jobs/dispatch.hpp"
#include "mw_workflow/ifexpr_eval.hpp"
#include "mw_workflow/ifexpr_shell.hpp"
#include "mw_workflow/permissions.hpp"
#include "mw_workflow/workflow.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"

namespace marrowfen::workflows {

namespace fs = std::filesystem;
using mw_compute::ifexpr::IfContext;
using mw_compute::job::JobStatus;
using mw_compute::job::RunCondition;
namespace status = mw_compute::job::status;
namespace wf = mw_compute::workflow;

namespace {

constexpr std::string_view kTarget = "marrowfen::workflows";
// Outside text in a log line: control characters made harmless, and no more than this much.
constexpr size_t kMaxLogText = 512;

// The limit counts bytes of the raw text and is applied before the sanitizing, so a huge text
// costs no more work than its first 512 bytes. The dots tell the reader that something was cut.
std::string shown(std::string_view text) {
    std::string s = mw_core::sanitize_log(text.substr(0, std::min(text.size(), kMaxLogText)));
    if (text.size() > kMaxLogText) s += "...";
    return s;
}

// A name that is not valid UTF-8 becomes empty, so what is stored in runs and compared with the
// selector is proper text.
std::string file_name_of(const fs::path& path) {
    std::string name = path.filename().string();
    return mw_core::utf8::is_valid(name) ? name : std::string();
}

// Where a snapshot file came from, for messages: the same path below the repository's folder.
fs::path shown_path(const fs::path& file, const fs::path& snapshot, const fs::path& folder) {
    // With the snapshot at /tmp/s and the folder /repo, /tmp/s/a/b.yml is shown as /repo/a/b.yml.
    // A file outside the snapshot, such as a rewritten copy in the overlay, has a relative path
    // that starts with ".." and is shown unchanged.
    fs::path rel = file.lexically_relative(snapshot);
    if (rel.empty() || *rel.begin() == "..") return file;
    return folder / rel;
}

// Job and step conditions that are expressions get the references under `roots` substituted.
void substitute_conditions(ComputeJob& job, const IfContext& ctx, const std::vector<std::string>& roots) {
    // Conditions of the other kinds carry no expression, so there is nothing to substitute in
    // them.
    auto apply = [&](RunCondition& c) {
        if (c.kind == RunCondition::Kind::Expr) c.expr = mw_compute::ifexpr::settle_condition(c.expr, ctx, roots);
    };
    apply(job.condition);
    for (auto& step : job.config.steps) apply(step.condition);
}

// Turns a condition of a fixed kind into a call of the same name, so that settle_job can evaluate
// both sorts in one way.
std::string condition_text(const RunCondition& c) {
    if (c.kind == RunCondition::Kind::Expr) return c.expr;
    return fmt::format("{}()", c.name());
}

// The token is made from the job's id, permissions, timeout and repository, so these have to be
// set first. Clearing it matters for a rerun, where the copied job would otherwise keep the token
// of the old one.
void mint_token(ComputeJob& job, const Identity& identity, uint64_t now_secs) {
    if (job.permissions.empty()) {
        job.config.job_token.clear();
        return;
    }
    // Bound to its repository, so it acts on no other repository of the node.
    job.config.job_token = mw_compute::permissions::mint_job_token(
        identity, job.id, job.permissions, job_token_expiry(now_secs, job.config.timeout_secs), job.repo_name);
}

// The workflow files, copied out of the commit the jobs run on. A commit the repository lacks (a
// merge request from another repository, "HEAD" text, a deleted branch) reads the repository's HEAD.
std::optional<TempFolder> snapshot_workflows(const TriggerInput& in) {
    std::optional<std::string> source = resolve_commit(in.folder, in.commit);
    if (!source) source = resolve_commit(in.folder, "HEAD");
    if (!source) {
        mw_core::log::debug(kTarget, "no commit to read workflows of {} from", shown(in.repo));
        return std::nullopt;
    }
    // The folder is handed to the caller by move, and prepare_trigger holds on to it for as long
    // as it reads workflow files from it.
    auto snapshot = TempFolder::create("mf-wf-tree-");
    if (!snapshot) {
        mw_core::log::warn(kTarget, "workflows of {} not read: {}", shown(in.repo), shown(snapshot.error().message));
        return std::nullopt;
    }
    if (auto copied = snapshot_yaml_files(in.folder, *source, snapshot->path()); !copied) {
        mw_core::log::warn(kTarget, "workflows of {} not read: {}", shown(in.repo), shown(copied.error().message));
        return std::nullopt;
    }
    return std::move(*snapshot);
}

// A workflow's jobs, its calls resolved and expanded, in dependency order; else what stopped it,
// for its author.
std::expected<std::vector<ExpandedJob>, std::string> ordered_jobs(const wf::Workflow& parsed, const TriggerInput& in,
                                                                  const std::optional<ContextValues>& inputs,
                                                                  const std::vector<fs::path>& roots,
                                                                  const std::string& display) {
    auto jobs = wf::resolve_and_expand_with_secrets(parsed, in.settings.secrets, inputs, roots);
    if (!jobs) {
        mw_core::log::warn(kTarget, "skip workflow {}: call error: {}", shown(display), shown(jobs.error().message));
        return std::unexpected("call error: " + jobs.error().message);
    }
    // Calls are expanded before the ordering, because the jobs they bring in have needs of their
    // own. The log gets a shortened message, while the returned one is whole, as it ends up in the
    // run's error.
    auto ordered = wf::order_jobs(*jobs);
    if (!ordered) {
        mw_core::log::warn(kTarget, "skip workflow {}: DAG error: {}", shown(display), shown(ordered.error().message));
        return std::unexpected("DAG error: " + ordered.error().message);
    }
    return std::move(*ordered);
}

// A job of a workflow the event starts, as far as it is known before the run's context is.
ComputeJob create_job(const Identity& identity, const TriggerInput& in, const PreparedWorkflow& pw, const ExpandedJob& ej,
                      const std::map<std::string, std::string>& dispatch_inputs, uint64_t now_secs) {
    const TriggerSettings& set = in.settings;
    ComputeJob job = ComputeJob::create(identity, in.owner, in.repo, in.commit, ej.config, ej.requirements,
                                        set.max_payment_sats, set.preferred_chain);
    job.config.name = fmt::format("{} / {}", pw.display, ej.name);
    // A failing step's message names the file it came from.
    if (!pw.source.empty()) job.config.env.try_emplace("MARROWFEN_WORKFLOW_FILE", pw.source);
    job.permissions = ej.permissions;
    // Only now are the id and the permissions both in place, which the token is made from.
    mint_token(job, identity, now_secs);
    job.condition = ej.condition;
    job.job_key = ej.id;
    job.call_key = ej.call_id;
    job.call_outputs = ej.call_outputs;
    job.matrix = ej.matrix;
    job.fail_fast = ej.fail_fast;
    job.inputs = dispatch_inputs;
    // The setting can only turn verification on; when it is off, the job keeps the value it was
    // created with.
    if (set.verify) job.verify = true;
    return job;
}

// A job once its run's context is known: its concurrency group and environment, its conditions
// settled as far as they can be, its first status, the others of its matrix.
void settle_job(ComputeJob& job, const ExpandedJob& ej, const ContextValues& ctx, const std::map<std::string, std::string>& ids,
                const std::map<std::string, std::vector<std::string>>& groups,
                const std::vector<std::string>& protected_environments) {
    // These texts may refer to the run, for example to its branch, so they get their final form
    // only here. The approval check below compares the finished environment name with the
    // protected ones.
    job.concurrency_group = wf::substitute_marrowfen(ej.concurrency_group, ctx);
    job.environment = wf::substitute_marrowfen(ej.environment, ctx);
    job.environment_url = wf::substitute_marrowfen(ej.environment_url, ctx);
    job.cancel_in_progress = ej.cancel_in_progress;
    job.continue_on_error = ej.continue_on_error;
    job.max_parallel = ej.max_parallel;
    job.env_approval_pending =
        !job.environment.empty() && std::find(protected_environments.begin(), protected_environments.end(),
                                              job.environment) != protected_environments.end();
    // Two rounds of substitution: the values of the run are fixed from the start and go into the
    // conditions of each job, whether or not it waits for others.
    IfContext run_only;
    run_only.marrowfen = ctx;
    substitute_conditions(job, run_only, {"marrowfen"});
    // A job that waits for nothing can be decided now, so its inputs, matrix and environment are
    // filled in too. A job with needs keeps those references in its conditions.
    if (ej.needs.empty()) {
        IfContext known;
        known.inputs = job.inputs;
        known.matrix = job.matrix;
        known.env = job.config.env;
        known.marrowfen = ctx;
        substitute_conditions(job, known, {"inputs", "matrix", "env"});
        // Set only after the substitution, for the evaluation alone: no earlier job exists that
        // could have failed. A condition that is false makes the job Cancelled from the start
        // instead of Pending.
        known.success = true;
        job.status = mw_compute::ifexpr::eval(condition_text(job.condition), known) ? JobStatus(status::Pending{})
                                                                                    : JobStatus(status::Cancelled{});
    } else {
        // Needs name jobs by their expanded id and are translated to the ids of the created jobs;
        // a name without a job is dropped. The Blocked status takes a copy of the list, so it has
        // to be set after the loop.
        job.needs.clear();
        for (const auto& need : ej.needs)
            if (auto it = ids.find(need); it != ids.end()) job.needs.push_back(it->second);
        job.status = status::Blocked{job.needs};
    }
    // Each job lists the others of its matrix but not itself: in a group of a, b and c, job b gets
    // a and c. The groups must therefore be complete before the first job is settled.
    if (ej.matrix_group)
        if (auto g = groups.find(*ej.matrix_group); g != groups.end())
            for (const auto& id : g->second)
                if (id != job.id) job.matrix_siblings.push_back(id);
}

// The run that shows a workflow file the event would have read but that could not start.
WorkflowRun problem_run(const TriggerInput& in, const WorkflowProblem& p, const std::string& event_name,
                        const std::string& branch) {
    WorkflowRun run;
    run.id = mw_core::crypto::uuid_v4();
    run.repo = in.repo;
    // The file name stands in for the workflow's name. The run has no jobs, and its error is what
    // makes run_conclusion answer "failure".
    run.workflow = p.file;
    run.file = p.file;
    run.event = event_name;
    run.branch = branch;
    run.commit_sha = in.commit;
    run.created_at = UtcTime::now();
    run.chain_depth = in.chain_depth;
    // Nothing ran, so nothing follows from it.
    run.triggers_fired = true;
    run.error = p.error;
    return run;
}

}  // namespace

// Counts jobs in any unfinished state, so blocked and running ones take up room as well as pending
// ones. The repository's jobs are part of the total too.
PendingJobs count_pending_jobs(const ComputeJobStore& store, std::string_view repo) {
    PendingJobs out;
    store.for_each([&](const ComputeJob& job) {
        if (job.status.finished()) return;
        ++out.total;
        if (job.repo_name == repo) ++out.repo;
    });
    return out;
}

std::expected<void, std::string> pending_jobs_fit(const PendingJobs& pending, size_t more, std::string_view repo) {
    // Reaching the bound exactly is allowed: with a bound of 100 and 98 pending, 2 more fit and 3
    // do not. The repository's bound is checked first, so when both are passed the message names
    // that one.
    if (pending.repo + more > kMaxPendingJobsPerRepo)
        return std::unexpected(fmt::format("too many pending jobs: repository {} has {} and {} more would pass its bound of {}",
                                           repo, pending.repo, more, kMaxPendingJobsPerRepo));
    if (pending.total + more > kMaxPendingJobs)
        return std::unexpected(fmt::format("too many pending jobs: the node has {} and {} more would pass its bound of {}",
                                           pending.total, more, kMaxPendingJobs));
    return {};
}

// Runs that only report a problem have no jobs and add nothing.
size_t BuiltTrigger::job_count() const {
    size_t n = 0;
    for (const auto& w : workflows) n += w.jobs.size();
    return n;
}

// Unlike a trigger, this does not fall back to HEAD: a revision that does not resolve gives no
// result, so the caller never gets the workflows of another commit.
std::optional<CommitWorkflows> load_commit_workflows(const fs::path& folder, std::string_view rev) {
    auto commit = resolve_commit(folder, rev);
    if (!commit) return std::nullopt;
    auto snapshot = TempFolder::create("mf-wf-tree-");
    if (!snapshot) {
        mw_core::log::warn(kTarget, "workflows of {} not read: {}", shown(folder.string()), shown(snapshot.error().message));
        return std::nullopt;
    }
    if (auto copied = snapshot_yaml_files(folder, *commit, snapshot->path()); !copied) {
        mw_core::log::warn(kTarget, "workflows of {} not read: {}", shown(folder.string()), shown(copied.error().message));
        return std::nullopt;
    }
    // The files are parsed while the temporary copy exists. The paths are then changed to lie
    // below the repository's folder, since those of the copy mean nothing to a caller.
    CommitWorkflows out{*commit, wf::load_workflows(snapshot->path())};
    for (auto& [path, parsed] : out.entries) path = shown_path(path, snapshot->path(), folder);
    return out;
}

PreparedTrigger prepare_trigger(TriggerInput input) {
    // The input is moved into the result and read from there, so build_trigger later works with
    // the same input the jobs were expanded from.
    PreparedTrigger out{std::move(input), {}, {}, std::nullopt};
    const TriggerInput& in = out.input;

    auto snapshot = snapshot_workflows(in);
    // Having no commit, or no workflow files, is not a refusal: the result is simply empty.
    if (!snapshot) return out;
    auto entries = wf::load_workflows(snapshot->path());
    if (entries.empty()) return out;

    // Rewritten workflow files go into a folder of their own, so the snapshot stays as it was in
    // the commit. Both folders are roots for resolving calls. If the overlay cannot be made, the
    // rewriting below is skipped.
    std::optional<TempFolder> overlay;
    if (auto made = TempFolder::create("mf-wf-overlay-")) overlay.emplace(std::move(*made));
    std::vector<fs::path> roots{snapshot->path()};
    if (overlay) roots.push_back(overlay->path());

    // Left unset for other events, so a dispatch with no inputs can be told apart from an event
    // that cannot have any.
    std::optional<ContextValues> inputs;
    if (const auto* d = std::get_if<wf::DispatchEvent>(&in.event)) inputs = d->inputs;
    size_t new_jobs = 0;

    // A file that does not parse cannot say which events it takes: a push or a dispatch, which a
    // person waits on, reports it; schedules and chained runs would only repeat it.
    const bool reports_unreadable = std::holds_alternative<wf::PushEvent>(in.event) ||
                                    std::holds_alternative<wf::TagEvent>(in.event) ||
                                    std::holds_alternative<wf::DispatchEvent>(in.event);
    auto problem = [&](const fs::path& path, std::string error) {
        out.problems.push_back({file_name_of(path), std::move(error)});
    };

    for (auto& [original, parsed_first] : entries) {
        fs::path path = original;
        std::expected<wf::Workflow, ContextError> parsed = std::move(parsed_first);
        // Before a file has parsed only its file name is known, so problems at that stage are
        // matched on that alone.
        const bool selected = !in.selector || *in.selector == file_name_of(path);
        if (!in.settings.repo_dirs.empty() && overlay) {
            // There are three outcomes: an error skips the file, an empty value means nothing had
            // to change, and otherwise the rewritten copy and its parsed form replace the
            // original. This has to come before the check of parsed, which may be replaced here.
            auto rewritten = rewrite_caller(path, in.settings.repo_dirs, overlay->path());
            if (!rewritten) {
                mw_core::log::warn(kTarget, "skip workflow {}: remote use error: {}",
                                   shown(shown_path(path, snapshot->path(), in.folder).string()),
                                   shown(rewritten.error().message));
                if (reports_unreadable && selected) problem(path, rewritten.error().message);
                continue;
            }
            if (*rewritten) {
                path = (*rewritten)->path;
                parsed = std::move((*rewritten)->workflow);
            }
        }
        if (!parsed) {
            mw_core::log::warn(kTarget, "skip bad workflow {}: {}",
                               shown(shown_path(path, snapshot->path(), in.folder).string()),
                               shown(parsed.error().message));
            if (reports_unreadable && selected) problem(path, parsed.error().message);
            continue;
        }
        const std::string file = file_name_of(path);
        const std::string display = parsed->name.empty() ? file : parsed->name;
        // Either name selects the workflow: a file ci.yml with the name Build answers to both
        // "ci.yml" and "Build".
        if (in.selector && *in.selector != display && *in.selector != file) continue;
        if (!parsed->matches(in.event)) continue;
        for (const auto& w : parsed->warnings)
            mw_core::log::warn(kTarget, "workflow {}: {}", shown(shown_path(path, snapshot->path(), in.folder).string()),
                               shown(w));
        auto ordered = ordered_jobs(*parsed, in, inputs, roots, display);
        if (!ordered) {
            // Reported for every kind of event, unlike a parse error, because here the file is
            // known to take this event.
            problem(path, std::move(ordered.error()));
            continue;
        }
        // Checked as each workflow expands, so a flood of files stops at the first one too many.
        new_jobs += ordered->size();
        if (auto fit = pending_jobs_fit(in.settings.pending, new_jobs, in.repo); !fit) {
            // All or nothing: with room for 10 jobs, a first file with 6 and a second with 5 means
            // that neither starts. Problems found so far are kept and still become runs.
            out.workflows.clear();
            out.refused = std::move(fit.error());
            return out;
        }
        // The path within the snapshot, or just the file name when the file lies in the overlay or
        // its path is not valid UTF-8.
        fs::path rel = path.lexically_relative(snapshot->path());
        std::string source = rel.empty() || *rel.begin() == ".." ? file : rel.string();
        if (!mw_core::utf8::is_valid(source)) source = file;
        out.workflows.push_back({display, file, std::move(*ordered), std::move(source), parsed->warnings});
    }
    return out;
}

// Touches neither store, so the costly part is done before anything is recorded; commit_trigger
// then writes the result. For each workflow the order is fixed: create the jobs, collect ids and
// matrix groups, make the run's context, then settle and sign.
BuiltTrigger build_trigger(const Identity& identity, const PreparedTrigger& prepared, uint64_t now_secs) {
    const TriggerInput& in = prepared.input;
    const TriggerSettings& set = in.settings;
    auto [event_name, branch] = event_name_branch(in.event);
    std::map<std::string, std::string> dispatch_inputs;
    if (const auto* d = std::get_if<wf::DispatchEvent>(&in.event)) dispatch_inputs = d->inputs;

    BuiltTrigger out;
    for (const PreparedWorkflow& pw : prepared.workflows) {
        // Creating the jobs: ids first, so that needs and siblings can name them.
        std::vector<ComputeJob> created;
        std::map<std::string, std::string> ids;  // expanded id -> job id; a repeated id keeps the later
        for (const ExpandedJob& ej : pw.jobs) {
            ComputeJob job = create_job(identity, in, pw, ej, dispatch_inputs, now_secs);
            ids[ej.id] = job.id;
            created.push_back(std::move(job));
        }
        std::map<std::string, std::vector<std::string>> groups;
        for (const ExpandedJob& ej : pw.jobs)
            if (ej.matrix_group)
                if (auto it = ids.find(ej.id); it != ids.end()) groups[*ej.matrix_group].push_back(it->second);

        // Drawn before the jobs are settled, because their conditions and group names may contain
        // it. The run itself takes the same id further down.
        const std::string run_id = mw_core::crypto::uuid_v4();
        const ContextValues ctx = run_context(in.event, in.commit, in.repo, pw.display, run_id);

        std::vector<std::string> job_ids;
        // The first loop added one job for each expanded job in the same order, so the index pairs
        // them even when an expanded id is repeated.
        for (size_t i = 0; i < created.size(); ++i) {
            ComputeJob& job = created[i];
            const ExpandedJob& ej = pw.jobs[i];
            settle_job(job, ej, ctx, ids, groups, set.protected_environments);
            // Signed only once settle_job has filled in the job's remaining fields.
            job.sign(identity);
            job_ids.push_back(job.id);
        }

        // A set, so a group shared by several jobs is cancelled just once.
        std::set<std::string> cancel_groups;
        for (const ComputeJob& job : created)
            if (job.cancel_in_progress && !job.concurrency_group.empty()) cancel_groups.insert(job.concurrency_group);

        WorkflowRun run;
        run.id = run_id;
        run.repo = in.repo;
        run.workflow = pw.display;
        run.file = pw.file;
        run.event = event_name;
        run.branch = branch;
        run.commit_sha = in.commit;
        run.job_ids = std::move(job_ids);
        run.created_at = UtcTime::now();
        run.chain_depth = in.chain_depth;
        run.warnings = pw.warnings;
        run.source = pw.source;
        out.workflows.push_back({std::move(run), std::move(created), {cancel_groups.begin(), cancel_groups.end()}});
    }
    // Problems become runs after the real ones, with no jobs and no groups to cancel, so
    // commit_trigger needs no special case for them.
    for (const WorkflowProblem& p : prepared.problems) out.workflows.push_back({problem_run(in, p, event_name, branch), {}, {}});
    return out;
}

std::vector<WorkflowRun> commit_trigger(ComputeJobStore& store, WorkflowRunStore& runs, BuiltTrigger built) {
    std::vector<WorkflowRun> out;
    for (BuiltWorkflow& bw : built.workflows) {
        // The new jobs are in the store before their groups are cancelled, so their own ids are
        // passed as the ones to keep. That set covers this run only, not other runs of the same
        // trigger.
        for (ComputeJob& job : bw.jobs) store.add(std::move(job));
        const std::set<std::string, std::less<>> keep(bw.run.job_ids.begin(), bw.run.job_ids.end());
        for (const auto& group : bw.cancel_groups) {
            auto cancelled = mw_compute::dispatch::cancel_group_jobs(store, group, keep);
            if (!cancelled.empty())
                mw_core::log::info(kTarget, "concurrency group {} cancelled {} prior job(s)", shown(group),
                                   cancelled.size());
        }
        // The store gets a copy first, and then the run is moved into the returned list; the other
        // way round would store an emptied run.
        runs.insert(bw.run);
        out.push_back(std::move(bw.run));
    }
    return out;
}

// A refused trigger needs no check here: its list of workflows is empty, so only its problems are
// recorded.
std::vector<WorkflowRun> record_trigger(ComputeJobStore& store, WorkflowRunStore& runs, const Identity& identity,
                                        const PreparedTrigger& prepared, uint64_t now_secs) {
    return commit_trigger(store, runs, build_trigger(identity, prepared, now_secs));
}

std::vector<WorkflowRun> trigger_workflows(ComputeJobStore& jobs, WorkflowRunStore& runs, const Identity& identity,
                                           TriggerInput input) {
    // Counted just before the preparation, which measures the new jobs against it. This replaces
    // any count the caller put into the settings.
    input.settings.pending = count_pending_jobs(jobs, input.repo);
    auto prepared = prepare_trigger(std::move(input));
    // A refusal is logged but does not end the call, so files with problems still get their runs.
    // The name is read from prepared, because input has been moved from.
    if (prepared.refused) mw_core::log::warn(kTarget, "workflows of {} not started: {}", shown(prepared.input.repo), shown(*prepared.refused));
    return record_trigger(jobs, runs, identity, prepared, unix_now_secs());
}

// Makes a new run from the failed and disputed jobs of an old one and the cancelled jobs that
// depended on them. Gives nothing when the run is unknown or no job of it failed. The old run and
// its jobs stay as they are.
std::optional<WorkflowRun> rerun_failed_jobs(ComputeJobStore& store, WorkflowRunStore& runs, const Identity& identity,
                                             std::string_view run_id, uint64_t now_secs) {
    const WorkflowRun* found = runs.get(run_id);
    if (!found) return std::nullopt;
    // A copy, because the pointer leads into the store that this function inserts into later.
    const WorkflowRun old = *found;

    std::vector<std::string> set;
    std::set<std::string, std::less<>> in_set;
    for (const auto& id : old.job_ids) {
        const ComputeJob* job = store.get(id);
        if (job && (job->status.is(JobStatus::Kind::Failed) || job->status.is(JobStatus::Kind::Disputed)) &&
            in_set.insert(id).second)
            set.push_back(id);
    }
    if (set.empty()) return std::nullopt;
    // Adds cancelled jobs that need one already chosen, until a pass finds none. If A failed and B
    // needs A and C needs B, the first pass takes B, the second C, and the third ends the loop. A
    // cancelled job that needs none of the chosen ones is left out. The list keeps the order of
    // discovery, while the set answers whether an id is in it.
    for (;;) {
        std::vector<std::string> taken;
        for (const auto& id : old.job_ids) {
            if (in_set.contains(id)) continue;
            const ComputeJob* job = store.get(id);
            if (!job || !job->status.is(JobStatus::Kind::Cancelled)) continue;
            if (std::any_of(job->needs.begin(), job->needs.end(), [&](const std::string& n) { return in_set.contains(n); }))
                taken.push_back(id);
        }
        if (taken.empty()) break;
        for (auto& id : taken)
            if (in_set.insert(id).second) set.push_back(std::move(id));
    }

    // All new ids are drawn before the first copy, because a job may name one that is copied
    // later.
    std::map<std::string, std::string, std::less<>> renamed;
    for (const auto& id : set) renamed[id] = mw_core::crypto::uuid_v4();
    // An id outside the rerun maps to itself, so a copy that needs a job which completed still
    // points to that job in the old run.
    auto map_id = [&](const std::string& id) {
        auto it = renamed.find(id);
        return it == renamed.end() ? id : it->second;
    };

    std::vector<std::string> new_ids;
    for (const auto& id : set) {
        const ComputeJob* job = store.get(id);
        if (!job) return std::nullopt;
        ComputeJob copy = *job;
        copy.id = renamed[id];
        copy.submitter = identity.peer_id();
        copy.created_at = UtcTime::now();
        for (auto& n : copy.needs) n = map_id(n);
        // The status takes the list of needs, so it is set after they have been mapped. A job
        // without needs also starts as Blocked, with an empty list.
        copy.status = status::Blocked{copy.needs};
        for (auto& s : copy.matrix_siblings) s = map_id(s);
        // The copied token was made for the old id, so a new one is minted once the id has
        // changed. Signing follows, as the copy still carries the signature of the old job.
        mint_token(copy, identity, now_secs);
        copy.sign(identity);
        new_ids.push_back(copy.id);
        store.add(std::move(copy));
    }

    WorkflowRun run = old;
    run.id = mw_core::crypto::uuid_v4();
    // The new run lists only the jobs that run again, so its summary and conclusion say nothing of
    // those that completed before.
    run.job_ids = std::move(new_ids);
    run.rerun_of = old.id;
    run.created_at = UtcTime::now();
    // The copy would carry over the old run's flag and so count as having fired its triggers
    // already.
    run.triggers_fired = false;
    runs.insert(run);
    return run;
}

}  // namespace marrowfen::workflows
