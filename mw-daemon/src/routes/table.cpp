#include "routes/table.hpp"

#include "http/auth.hpp"
#include "routes/handlers.hpp"
#include "routes/web.hpp"
#include "services/state.hpp"

namespace marrowfen::api {

namespace {

// How the router checks a row's credentials, where it differs from the default.
struct RowGate {
    Checked checked = Checked::Router;
    RequestCheck first = nullptr;  // run before the credentials are looked at
    Refusal refusal = Refusal::Bare;
    std::string_view repo_param = {};
};

struct RouteEntry {
    std::string_view pattern;
    Method method;
    Task<Response> (*handler)(Request&, const SharedState&);
    Access access;
    RouteOptions options = {};
    RowGate gate = {};
};

// Every route of the API: path pattern, method, handler (declared in routes/handlers.hpp by the
// file that defines it), the credentials its handler accepts, options where a route differs
// from the default body limit, and how the router checks the credentials where that differs
// from the default: what the route refuses first (its body or query, parsed by a check of the
// handler's file), the shape of its refusal, the repository a job token must belong to. The
// access column is what tests sweep every route against; the router checks it before the
// handler runs, except on the rows marked `kByHandler`.
constexpr RouteOptions kBuffered = {};
constexpr RouteOptions kStreamed = {.body_limit = std::nullopt};
constexpr RowGate kByHandler = {.checked = Checked::Handler};

const RouteEntry kRoutes[] = {
    // identity.cpp
    {"/api/id", Method::Get, get_id, Access::None},
    {"/api/profile", Method::Get, get_profile, Access::None},
    {"/api/profile", Method::Post, update_profile, Access::Local, kBuffered, {.first = check_update_profile}},
    {"/api/identity/export", Method::Post, export_identity, Access::Local, kBuffered, {.first = check_export_identity}},
    {"/api/identity/import", Method::Post, import_identity, Access::Local, kBuffered, {.first = check_import_identity}},
    // status.cpp
    {"/api/status", Method::Get, get_status, Access::None},
    {"/api/analytics/summary", Method::Get, get_analytics_summary, Access::None},
    {"/api/analytics/history", Method::Get, get_analytics_history, Access::None},
    // daemon.cpp
    {"/api/daemon/shutdown", Method::Post, shutdown_daemon, Access::Local},
    // web.cpp
    {"/api/session", Method::Get, get_session, Access::None},
    {"/api/session/login-link", Method::Post, create_login_link, Access::Local},
    // peers.cpp
    {"/api/peers", Method::Get, get_peers, Access::None},
    {"/api/peers/exchange", Method::Get, peer_exchange, Access::None},
    {"/api/resolve/{identifier}", Method::Get, resolve_peer, Access::None},
    // repos_hosting.cpp
    {"/api/repos", Method::Get, list_repos, Access::None},
    {"/api/repos", Method::Post, add_repo, Access::Local, kBuffered, {.first = check_add_repo}},
    {"/api/repos/{name}", Method::Get, get_repo, Access::None},
    {"/api/repos/{name}", Method::Delete, remove_repo, Access::Local},
    // repos_clone.cpp
    {"/api/repos/clone", Method::Post, clone_repo, Access::Local, kBuffered,
     {.first = check_clone_repo, .refusal = Refusal::Unauthorized}},
    // repos_views.cpp
    {"/api/repos/{name}/refs", Method::Get, get_repo_refs, Access::LocalUnlessSeeded},
    {"/api/repos/{name}/branches", Method::Get, get_repo_branches, Access::LocalUnlessSeeded},
    {"/api/repos/{name}/log", Method::Get, get_repo_log, Access::LocalUnlessSeeded},
    {"/api/repos/{name}/ci-config", Method::Get, get_ci_config, Access::Local},
    // repos_browse.cpp
    {"/api/repos/{name}/tree", Method::Get, get_repo_tree, Access::LocalUnlessSeeded},
    {"/api/repos/{name}/file", Method::Get, get_repo_file, Access::LocalUnlessSeeded},
    // remote_refs.cpp
    {"/api/remote/{peer_id}/{repo}/refs", Method::Get, remote_list_refs, Access::None},
    {"/api/remote/{peer_id}/{repo}/fetch", Method::Post, remote_fetch, Access::None},
    // remote_push.cpp
    {"/api/remote/{peer_id}/{repo}/push", Method::Post, remote_push, Access::LocalOrCluster, kStreamed},
    // acl.cpp
    {"/api/repos/{name}/acl", Method::Get, get_acl, Access::LocalUnlessSeeded},
    {"/api/repos/{name}/acl", Method::Post, update_acl, Access::Local, kBuffered, {.first = check_update_acl}},
    // collab.cpp
    {"/api/repos/{name}/patches", Method::Get, list_patches, Access::LocalUnlessSeeded},
    {"/api/repos/{name}/patches", Method::Post, submit_patch, Access::Local, kBuffered, {.first = check_submit_patch}},
    {"/api/repos/{name}/merge-requests", Method::Get, list_merge_requests, Access::LocalUnlessSeeded},
    // Another node's user may propose without the local credentials when the body is signed by
    // its author and the call by the same node: only the handler reads that far.
    {"/api/repos/{name}/merge-requests", Method::Post, submit_merge_request, Access::Local, kBuffered, kByHandler},
    {"/api/repos/{name}/merge-requests/{id}/reject", Method::Post, reject_merge_request, Access::Local},
    // collab_accept.cpp
    {"/api/repos/{name}/merge-requests/{id}/accept", Method::Post, accept_merge_request, Access::Local, kBuffered,
     {.refusal = Refusal::Unauthorized}},
    // secrets.cpp
    {"/api/repos/{name}/secrets", Method::Get, list_secrets, Access::Local},
    {"/api/repos/{name}/secrets", Method::Post, set_secret, Access::Local, kBuffered, {.first = check_set_secret}},
    {"/api/repos/{name}/secrets/{key}", Method::Delete, delete_secret, Access::Local},
    // workflows_list.cpp
    {"/api/repos/{name}/workflows", Method::Get, list_workflows, Access::Local},
    // workflows.cpp
    {"/api/repos/{name}/workflows/dispatch", Method::Post, dispatch_workflow, Access::JobWorkflowsWrite, kBuffered,
     {.first = check_dispatch_workflow, .repo_param = "name"}},
    {"/api/workflows/runs", Method::Get, list_workflow_runs, Access::JobWorkflowsRead, kBuffered,
     {.first = check_list_workflow_runs}},
    {"/api/workflows/runs/{id}", Method::Get, get_workflow_run, Access::JobWorkflowsRead},
    {"/api/workflows/runs/{id}/rerun", Method::Post, rerun_workflow_run, Access::JobWorkflowsWrite},
    // caches_routes.cpp
    {"/api/caches", Method::Post, save_cache, Access::JobContentsWrite, kBuffered, {.first = check_save_cache}},
    {"/api/caches", Method::Get, find_cache, Access::JobContentsRead, kBuffered, {.first = check_find_cache}},
    {"/api/caches/list", Method::Get, list_caches, Access::JobContentsRead},
    {"/api/caches/{key}", Method::Get, get_cache, Access::JobContentsRead},
    {"/api/caches/{key}", Method::Delete, delete_cache, Access::JobContentsWrite},
    // network_repos.cpp
    {"/api/network/repos", Method::Get, list_network_repos, Access::None},
    // network_browse.cpp
    {"/api/network/repos/{name}/tree", Method::Get, get_network_repo_tree, Access::None},
    {"/api/network/repos/{name}/file", Method::Get, get_network_repo_file, Access::None},
    // blobs.cpp
    {"/api/blobs", Method::Get, list_blobs, Access::None},
    {"/api/blobs", Method::Post, upload_blob, Access::JobContentsWrite, kBuffered, {.first = check_upload_blob}},
    {"/api/blobs/upload", Method::Post, upload_blob_bytes, Access::JobContentsWrite, kStreamed},
    {"/api/blobs/{id}", Method::Get, get_blob_info, Access::None},
    {"/api/blobs/{id}", Method::Delete, remove_blob, Access::Local},
    {"/api/blobs/{id}/download", Method::Get, download_blob, Access::ModelCallerOrJobContentsRead},
    {"/api/blobs/{id}/meta", Method::Get, get_blob_meta, Access::ModelCallerOrJobContentsRead},
    {"/api/blobs/{id}/pieces/{index}", Method::Get, serve_piece, Access::ModelCallerOrJobContentsRead},
    {"/api/blobs/{id}/fetch", Method::Post, fetch_blob, Access::Local},
    {"/api/transfers", Method::Get, list_transfers, Access::None},
    {"/api/transfers/{blob_id}", Method::Get, get_transfer_status, Access::None},
    // compute_jobs.cpp
    {"/api/compute/jobs", Method::Get, list_compute_jobs, Access::None},
    {"/api/compute/jobs", Method::Post, submit_compute_job, Access::Local, kBuffered,
     {.first = check_submit_compute_job}},
    {"/api/compute/jobs/{id}", Method::Get, get_compute_job, Access::JobContentsRead},
    {"/api/compute/jobs/{id}/artifacts/{*name}", Method::Get, download_job_artifact, Access::JobContentsRead},
    {"/api/compute/jobs/{id}/cancel", Method::Post, cancel_own_job, Access::Local},
    {"/api/compute/jobs/{id}/approve", Method::Post, approve_own_job, Access::Local},
    {"/api/compute/jobs/{id}/reject", Method::Post, reject_own_job, Access::Local},
    // compute_remote.cpp
    {"/api/compute/remote/submit", Method::Post, remote_submit_job, Access::LocalOrCluster, kBuffered,
     {.first = check_remote_submit_job}},
    {"/api/compute/remote/result", Method::Post, remote_job_result, Access::LocalOrCluster, kBuffered,
     {.first = check_remote_job_result}},
    {"/api/compute/remote/cancel", Method::Post, remote_cancel_job, Access::LocalOrCluster, kBuffered,
     {.first = check_remote_cancel_job}},
    {"/api/compute/remote/confirm", Method::Post, remote_confirm_match, Access::LocalOrCluster, kBuffered,
     {.first = check_remote_confirm_match}},
    // compute_worker.cpp
    {"/api/compute/worker", Method::Get, get_worker_status, Access::None},
    {"/api/compute/worker/start", Method::Post, start_worker, Access::Local, kBuffered, {.first = check_start_worker}},
    {"/api/compute/worker/stop", Method::Post, stop_worker, Access::Local},
    {"/api/compute/offers", Method::Get, list_compute_offers, Access::None},
    // payments.cpp
    {"/api/compute/payments", Method::Get, list_payments, Access::Local},
    {"/api/compute/trust", Method::Get, get_trust, Access::Local},
    {"/api/compute/credit", Method::Get, get_credit, Access::Local},
    // collections.cpp
    {"/api/collections", Method::Get, list_collections, Access::None},
    {"/api/collections", Method::Post, create_collection, Access::Local, kBuffered, {.first = check_create_collection}},
    {"/api/collections/{id}", Method::Get, get_collection, Access::ModelCaller},
    {"/api/collections/{id}/fetch", Method::Post, fetch_collection, Access::Local},
    // models.cpp
    {"/api/models/publish", Method::Post, publish_model, Access::JobModelsWrite, kBuffered,
     {.first = check_publish_model}},
    {"/api/models/search", Method::Get, search_models, Access::None},
    {"/api/models/{id}", Method::Get, get_model, Access::None},
    {"/api/models/{id}/pull", Method::Post, pull_model, Access::JobModelsRead},
    {"/api/models/{id}/acl", Method::Get, get_model_acl, Access::Local},
    {"/api/models/{id}/acl", Method::Post, update_model_acl, Access::Local, kBuffered,
     {.first = check_update_model_acl}},
    // inference.cpp
    {"/api/models/{id}/infer", Method::Post, infer_model, Access::Inference},
    {"/api/models/{id}/infer/stream", Method::Post, infer_model_stream, Access::Inference},
};

}  // namespace

std::string_view access_name(Access a) {
    switch (a) {
        case Access::Unset: break;
        case Access::None: return "none";
        case Access::Local: return "local";
        case Access::LocalOrCluster: return "local or cluster";
        case Access::LocalUnlessSeeded: return "local unless seeded";
        case Access::JobContentsRead: return "job: contents, read";
        case Access::JobContentsWrite: return "job: contents, write";
        case Access::JobWorkflowsRead: return "job: workflows, read";
        case Access::JobWorkflowsWrite: return "job: workflows, write";
        case Access::JobModelsRead: return "job: models, read";
        case Access::JobModelsWrite: return "job: models, write";
        case Access::ModelCaller: return "model caller";
        case Access::ModelCallerOrJobContentsRead: return "model caller or job: contents, read";
        case Access::Inference: return "inference";
    }
    return "unset";
}

std::vector<RouteRow> route_rows() {
    std::vector<RouteRow> rows;
    for (const auto& e : kRoutes) rows.push_back({e.pattern, e.method, e.access, e.gate.checked});
    return rows;
}

std::optional<Response> gate(const GateRule& rule, const Request& req, const GateKeys& keys) {
    namespace perm = mw_compute::permissions;
    auto refuse = [&](unsigned status) {
        return rule.refusal == Refusal::Unauthorized ? Response::error(status, "unauthorized") : Response::bare(status);
    };
    std::optional<std::string_view> repo;
    if (!rule.repo_param.empty()) repo = req.param(rule.repo_param);
    auto scoped = [&](perm::PermissionScope scope, perm::PermissionLevel level) -> std::optional<Response> {
        if (auto a = check_scoped_auth(req, keys.api_token, keys.local, scope, level, repo); !a)
            return refuse(a.error());
        return std::nullopt;
    };
    switch (rule.access) {
        case Access::Local:
            if (auto a = check_auth(req, keys.api_token, std::nullopt); !a) return refuse(a.error());
            return std::nullopt;
        case Access::LocalOrCluster:
            if (auto a = check_auth(req, keys.api_token, keys.cluster_token); !a) return refuse(a.error());
            return std::nullopt;
        case Access::JobContentsRead: return scoped(perm::PermissionScope::Contents, perm::PermissionLevel::Read);
        case Access::JobContentsWrite: return scoped(perm::PermissionScope::Contents, perm::PermissionLevel::Write);
        case Access::JobWorkflowsRead: return scoped(perm::PermissionScope::Workflows, perm::PermissionLevel::Read);
        case Access::JobWorkflowsWrite: return scoped(perm::PermissionScope::Workflows, perm::PermissionLevel::Write);
        case Access::JobModelsRead: return scoped(perm::PermissionScope::Models, perm::PermissionLevel::Read);
        case Access::JobModelsWrite: return scoped(perm::PermissionScope::Models, perm::PermissionLevel::Write);
        case Access::None:
        case Access::LocalUnlessSeeded:
        case Access::ModelCaller:
        case Access::ModelCallerOrJobContentsRead:
        case Access::Inference: return std::nullopt;
        case Access::Unset: break;
    }
    // A row without a class opens nothing.
    return refuse(401);
}

namespace {

bool gated(Access a) {
    switch (a) {
        case Access::None:
        case Access::LocalUnlessSeeded:
        case Access::ModelCaller:
        case Access::ModelCallerOrJobContentsRead:
        case Access::Inference: return false;
        default: return true;
    }
}

Task<Response> run_gated(const RouteEntry& e, Request& req, const SharedState& state) {
    if (e.gate.first)
        if (auto refusal = co_await e.gate.first(req)) co_return std::move(*refusal);
    {
        auto g = co_await state->read();
        std::optional<std::string_view> cluster;
        if (g->config.cluster_token) cluster = *g->config.cluster_token;
        const GateRule rule{e.access, e.gate.refusal, e.gate.repo_param};
        if (auto refusal = gate(rule, req, {g->api_token, cluster, g->identity.peer_id()}))
            co_return std::move(*refusal);
    }
    co_return co_await e.handler(req, state);
}

}  // namespace

Router build_router() {
    Router r;
    for (const auto& e : kRoutes) {
        if (e.gate.checked == Checked::Handler || !gated(e.access)) {
            r.route(e.pattern, e.method, e.handler, e.options);
            continue;
        }
        Handler checked = [entry = &e](Request& req, const SharedState& state) { return run_gated(*entry, req, state); };
        r.route(e.pattern, e.method, std::move(checked), e.options);
    }
    // Every other GET and HEAD: the browser interface.
    r.fallback(&serve_ui);
    return r;
}

}  // namespace marrowfen::api
