// Workflows started by hand; their runs listed, shown and rerun.
#include "node/workflow_start.hpp"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "http/auth.hpp"
#include "routes/handlers.hpp"
#include "routes/step_skips.hpp"
#include "market/compute_jobs.hpp"
#include "services/state.hpp"
#include "services/workflow_run_service.hpp"
#include "mw_workflow/workflow_snapshot.hpp"
#include "mw_jobs/dispatch.hpp"
#include "mw_jobs/result.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {

namespace {

namespace wf = mw_compute::workflow;
using workflows::RunSummary;
using workflows::WorkflowRun;

constexpr std::string_view kTarget = "marrowfen::api";

std::string shown(std::string_view text) { return mw_core::sanitize_log(text.substr(0, std::min<size_t>(text.size(), 256))); }

// RFC 3339 in UTC with the offset written out.
nlohmann::json summary_json(const RunSummary& s) {
    nlohmann::json j;
    j["blocked"] = s.blocked;
    j["cancelled"] = s.cancelled;
    j["completed"] = s.completed;
    j["failed"] = s.failed;
    j["pending"] = s.pending;
    j["running"] = s.running;
    j["total"] = s.total;
    return j;
}

// Steps left out over the run's jobs that ran.
size_t run_steps_skipped(const WorkflowRun& r, const mw_compute::job::ComputeJobStore& jobs,
                         const mw_compute::result::JobResultStore& results) {
    size_t n = 0;
    for (const auto& id : r.job_ids)
        if (const auto* job = jobs.get(id)) n += skipped_steps_json(*job, results.for_job(id)).size();
    return n;
}

nlohmann::json run_common(const WorkflowRun& r, const mw_compute::job::ComputeJobStore& jobs,
                          const mw_compute::result::JobResultStore& results) {
    nlohmann::json j;
    j["steps_skipped"] = run_steps_skipped(r, jobs, results);
    j["branch"] = r.branch;
    j["commit_sha"] = r.commit_sha;
    j["created_at"] = mw_core::time::to_rfc3339_offset(r.created_at);
    j["event"] = r.event;
    j["id"] = r.id;
    j["repo"] = r.repo;
    j["summary"] = summary_json(RunSummary::of(r, jobs));
    j["workflow"] = r.workflow;
    if (r.error) j["error"] = *r.error;
    return j;
}

// What reading the run's file warned of, in the shape of the workflow list's warnings.
nlohmann::json run_warnings(const WorkflowRun& r) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& w : r.warnings) {
        nlohmann::json row;
        row["file"] = r.source.empty() ? r.file : r.source;
        row["warning"] = mw_core::utf8::lossy(w);
        list.push_back(std::move(row));
    }
    return list;
}

nlohmann::json new_run_row(const WorkflowRun& r) {
    nlohmann::json j;
    j["event"] = r.event;
    j["file"] = r.file;
    j["id"] = r.id;
    j["job_ids"] = r.job_ids;
    j["workflow"] = r.workflow;
    if (r.rerun_of) j["rerun_of"] = *r.rerun_of;
    if (r.error) j["error"] = *r.error;
    j["warnings"] = run_warnings(r);
    return j;
}

nlohmann::json new_runs(const std::vector<WorkflowRun>& runs) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : runs) list.push_back(new_run_row(r));
    nlohmann::json j;
    j["runs"] = std::move(list);
    return j;
}

// How deep in a chain of runs a run started by this caller stands: 0 for the local user; for a job
// token, one below the run that holds the job it was minted for, so that a job starting its own
// workflow again and again stops where chains of finished runs stop. A token whose run is gone
// (a restart) stands at the bound: its run may start no further one.
uint32_t caller_chain_depth(const Request& req, const AppState& s) {
    auto claims = bearer_job_claims(req, s.identity.peer_id());
    if (!claims) return 0;
    std::optional<uint32_t> depth;
    for (const WorkflowRun* run : s.workflow_runs->runs.list())
        if (std::find(run->job_ids.begin(), run->job_ids.end(), claims->job) != run->job_ids.end())
            depth = std::max(depth.value_or(0), run->chain_depth + 1);
    return depth.value_or(workflows::kMaxRunChainDepth);
}

std::string chain_refusal(uint32_t depth) {
    return fmt::format("runs started by jobs nest too deep: this one would be {} runs deep (bound {})", depth,
                       workflows::kMaxRunChainDepth);
}

// A job token reads and reruns only the runs of its own repository.
bool may_see(const Request& req, const AppState& s, const WorkflowRun& run) {
    return caller_may_act_on(req, s.api_token, s.identity.peer_id(), run.repo);
}

}  // namespace

namespace {

struct DispatchBody {
    std::optional<std::string> workflow, branch, tag, commit;
    std::optional<std::map<std::string, std::string>> inputs;
    std::optional<uint64_t> max_payment;
    std::optional<std::string> chain;
};

Task<std::expected<DispatchBody, Response>> read_dispatch_workflow(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    if (body->is_array() && body->size() < 4)
        co_return std::unexpected(json_body_mismatch(
            fmt::format("invalid length {}, expected struct DispatchWorkflowRequest with 7 elements", body->size())));
    auto obj = repos::record_object(
        *body, "DispatchWorkflowRequest",
        {"workflow", "branch", "tag", "commit_sha", "inputs", "max_payment_sats", "preferred_chain"});
    if (!obj) co_return std::unexpected(std::move(obj.error()));
    auto reader = mw_core::json::ObjectReader::of(*obj, "DispatchWorkflowRequest");
    if (!reader) co_return std::unexpected(json_body_mismatch(reader.error().message));
    auto workflow = reader->opt<std::string>("workflow");
    if (!workflow) co_return std::unexpected(json_body_mismatch(workflow.error().message));
    auto branch = reader->opt<std::string>("branch");
    if (!branch) co_return std::unexpected(json_body_mismatch(branch.error().message));
    auto tag = reader->opt<std::string>("tag");
    if (!tag) co_return std::unexpected(json_body_mismatch(tag.error().message));
    auto commit = reader->opt<std::string>("commit_sha");
    if (!commit) co_return std::unexpected(json_body_mismatch(commit.error().message));
    auto inputs = reader->opt<std::map<std::string, std::string>>("inputs");
    if (!inputs) co_return std::unexpected(json_body_mismatch(inputs.error().message));
    auto max_payment = reader->opt<uint64_t>("max_payment_sats");
    if (!max_payment) co_return std::unexpected(json_body_mismatch(max_payment.error().message));
    auto chain = reader->opt<std::string>("preferred_chain");
    if (!chain) co_return std::unexpected(json_body_mismatch(chain.error().message));
    co_return DispatchBody{std::move(*workflow), std::move(*branch), std::move(*tag), std::move(*commit),
                          std::move(*inputs), *max_payment, std::move(*chain)};
}

}  // namespace

Task<std::optional<Response>> check_dispatch_workflow(Request& req) {
    auto parsed = co_await read_dispatch_workflow(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> dispatch_workflow(Request& req, const SharedState& state) {
    auto in = co_await read_dispatch_workflow(req);
    if (!in) co_return std::move(in.error());

    uint32_t depth = 0;
    {
        auto g = co_await state->read();
        if (!find_repo(g->config, req.param("name"))) co_return Response::bare(404);
        depth = caller_chain_depth(req, *g);
    }
    if (depth > workflows::kMaxRunChainDepth) {
        mw_core::log::warn(kTarget, "workflow dispatch of {} by a job not started: {} runs deep", shown(req.param("name")),
                           depth);
        co_return Response::error(429, chain_refusal(depth));
    }
    TriggerRequest r;
    r.repo = req.param("name");
    if (in->tag) r.event = wf::TagEvent{*in->tag};
    else if (in->branch) r.event = wf::PushEvent{*in->branch};
    else r.event = wf::DispatchEvent{in->inputs.value_or(std::map<std::string, std::string>{})};
    r.commit = in->commit;
    r.selector = in->workflow;
    r.max_payment_sats = in->max_payment.value_or(0);
    r.preferred_chain = in->chain.value_or("lightning");
    r.chain_depth = depth;
    auto runs = co_await start_workflows(state, std::move(r));
    if (!runs) co_return Response::error(429, runs.error());
    co_return json_answer(200, new_runs(*runs));
}

Task<std::optional<Response>> check_list_workflow_runs(Request& req) {
    co_return refusal_of(query_map(req, {"repo"}));
}

Task<Response> list_workflow_runs(Request& req, const SharedState& state) {
    auto query = query_map(req, {"repo"});
    if (!query) co_return std::move(query.error());
    auto g = co_await state->read();
    const auto& store = g->workflow_runs->runs;
    auto it = query->find("repo");
    auto runs = it == query->end() ? store.list() : store.for_repo(it->second);
    nlohmann::json list = nlohmann::json::array();
    const auto caller = job_caller_repo(req, g->api_token, g->identity.peer_id());
    for (const WorkflowRun* r : runs) {
        if (!may_act_on(caller, r->repo)) continue;
        auto row = run_common(*r, *g->compute_jobs, *g->job_results);
        row["job_ids"] = r->job_ids;
        list.push_back(std::move(row));
    }
    co_return json_answer(200, list);
}

Task<Response> get_workflow_run(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    const WorkflowRun* run = g->workflow_runs->runs.get(req.param("id"));
    if (!run) co_return Response::bare(404);
    if (!may_see(req, *g, *run)) co_return Response::bare(403);
    auto view = run_common(*run, *g->compute_jobs, *g->job_results);
    view["file"] = run->file;
    view["warnings"] = run_warnings(*run);
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& id : run->job_ids) {
        nlohmann::json row;
        row["id"] = id;
        if (const auto* job = g->compute_jobs->get(id)) {
            row["name"] = shown_job_text(*job, job->config.name);
            row["status"] = std::string(job->status.name());
            if (auto w = remote_values_warning(*job, g->config)) row["warning"] = std::move(*w);
            if (auto w = waiting_reason(*job, *g)) row["waiting_reason"] = std::move(*w);
            row["skipped_steps"] = skipped_steps_json(*job, g->job_results->for_job(id));
            row["steps_skipped"] = row["skipped_steps"].size();
            row["steps"] = steps_json(*job, g->job_results->for_job(id));
        } else {
            row["status"] = "missing";
        }
        jobs.push_back(std::move(row));
    }
    view["jobs"] = std::move(jobs);
    co_return json_answer(200, view);
}

Task<Response> rerun_workflow_run(Request& req, const SharedState& state) {
    auto g = co_await state->write();
    const WorkflowRun* run = g->workflow_runs->runs.get(req.param("id"));
    if (!run) co_return Response::bare(404);
    if (!may_see(req, *g, *run)) co_return Response::bare(403);
    // A job that reruns the run it failed in would otherwise go round for ever.
    const uint32_t depth = caller_chain_depth(req, *g);
    if (depth > workflows::kMaxRunChainDepth) {
        mw_core::log::warn(kTarget, "rerun of {} by a job not started: {} runs deep", shown(run->workflow), depth);
        co_return Response::error(429, chain_refusal(depth));
    }
    auto again = workflows::rerun_failed_jobs(*g->compute_jobs, g->workflow_runs->runs, g->identity, req.param("id"),
                                              workflows::unix_now_secs());
    if (again && depth > again->chain_depth) {
        again->chain_depth = depth;
        if (WorkflowRun* stored = g->workflow_runs->runs.get_mut(again->id)) stored->chain_depth = depth;
    }
    // Copies whose needs have all finished move on at once.
    (void)mw_compute::dispatch::unblock_ready_jobs(*g->compute_jobs, *g->job_results);
    std::vector<WorkflowRun> runs;
    if (again) runs.push_back(std::move(*again));
    co_return json_answer(200, new_runs(runs));
}

}  // namespace marrowfen::api
