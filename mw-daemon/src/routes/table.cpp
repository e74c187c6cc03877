#include "mw_daemon/routes/table.hpp"

#include "mw_daemon/routes/handlers.hpp"
#include "mw_daemon/routes/web.hpp"

namespace marrowfen::api {

namespace {

struct RouteEntry {
    std::string_view pattern;
    Method method;
    Task<Response> (*handler)(Request&, const SharedState&);
    RouteOptions options = {};
};

// Every route of the API: path pattern, method, handler (declared in routes/handlers.hpp by the
// file that defines it), and options where a route differs from the default body limit.
const RouteEntry kRoutes[] = {
    // identity.cpp
    {"/api/id", Method::Get, get_id},
    {"/api/profile", Method::Get, get_profile},
    {"/api/profile", Method::Post, update_profile},
    {"/api/identity/export", Method::Post, export_identity},
    {"/api/identity/import", Method::Post, import_identity},
    // status.cpp
    {"/api/status", Method::Get, get_status},
    {"/api/analytics/summary", Method::Get, get_analytics_summary},
    {"/api/analytics/history", Method::Get, get_analytics_history},
    // daemon.cpp
    {"/api/daemon/shutdown", Method::Post, shutdown_daemon},
    // web.cpp
    {"/api/session", Method::Get, get_session},
    {"/api/session/login-link", Method::Post, create_login_link},
    // peers.cpp
    {"/api/peers", Method::Get, get_peers},
    {"/api/peers/exchange", Method::Get, peer_exchange},
    {"/api/resolve/{identifier}", Method::Get, resolve_peer},
    // repos_hosting.cpp
    {"/api/repos", Method::Get, list_repos},
    {"/api/repos", Method::Post, add_repo},
    {"/api/repos/{name}", Method::Get, get_repo},
    {"/api/repos/{name}", Method::Delete, remove_repo},
    // repos_clone.cpp
    {"/api/repos/clone", Method::Post, clone_repo},
    // repos_views.cpp
    {"/api/repos/{name}/refs", Method::Get, get_repo_refs},
    {"/api/repos/{name}/branches", Method::Get, get_repo_branches},
    {"/api/repos/{name}/log", Method::Get, get_repo_log},
    {"/api/repos/{name}/ci-config", Method::Get, get_ci_config},
    // repos_browse.cpp
    {"/api/repos/{name}/tree", Method::Get, get_repo_tree},
    {"/api/repos/{name}/file", Method::Get, get_repo_file},
    // remote_refs.cpp
    {"/api/remote/{peer_id}/{repo}/refs", Method::Get, remote_list_refs},
    {"/api/remote/{peer_id}/{repo}/fetch", Method::Post, remote_fetch},
    // remote_push.cpp
    {"/api/remote/{peer_id}/{repo}/push", Method::Post, remote_push, {.body_limit = std::nullopt}},
    // acl.cpp
    {"/api/repos/{name}/acl", Method::Get, get_acl},
    {"/api/repos/{name}/acl", Method::Post, update_acl},
    // collab.cpp
    {"/api/repos/{name}/patches", Method::Get, list_patches},
    {"/api/repos/{name}/patches", Method::Post, submit_patch},
    {"/api/repos/{name}/merge-requests", Method::Get, list_merge_requests},
    {"/api/repos/{name}/merge-requests", Method::Post, submit_merge_request},
    {"/api/repos/{name}/merge-requests/{id}/reject", Method::Post, reject_merge_request},
    // collab_accept.cpp
    {"/api/repos/{name}/merge-requests/{id}/accept", Method::Post, accept_merge_request},
    // network_repos.cpp
    {"/api/repos/{name}/secrets", Method::Get, list_secrets},
    {"/api/repos/{name}/secrets", Method::Post, set_secret},
    {"/api/repos/{name}/secrets/{key}", Method::Delete, delete_secret},

    {"/api/repos/{name}/workflows", Method::Get, list_workflows},
    {"/api/repos/{name}/workflows/dispatch", Method::Post, dispatch_workflow},
    {"/api/workflows/runs", Method::Get, list_workflow_runs},
    {"/api/workflows/runs/{id}", Method::Get, get_workflow_run},
    {"/api/workflows/runs/{id}/rerun", Method::Post, rerun_workflow_run},

    {"/api/caches", Method::Post, save_cache},
    {"/api/caches", Method::Get, find_cache},
    {"/api/caches/list", Method::Get, list_caches},
    {"/api/caches/{key}", Method::Get, get_cache},
    {"/api/caches/{key}", Method::Delete, delete_cache},

    {"/api/network/repos", Method::Get, list_network_repos},
    // network_browse.cpp
    {"/api/network/repos/{name}/tree", Method::Get, get_network_repo_tree},
    {"/api/network/repos/{name}/file", Method::Get, get_network_repo_file},
    // blobs.cpp
    {"/api/blobs", Method::Get, list_blobs},
    {"/api/blobs", Method::Post, upload_blob},
    {"/api/blobs/upload", Method::Post, upload_blob_bytes, {.body_limit = std::nullopt}},
    {"/api/blobs/{id}", Method::Get, get_blob_info},
    {"/api/blobs/{id}", Method::Delete, remove_blob},
    {"/api/blobs/{id}/download", Method::Get, download_blob},
    {"/api/blobs/{id}/meta", Method::Get, get_blob_meta},
    {"/api/blobs/{id}/pieces/{index}", Method::Get, serve_piece},
    {"/api/blobs/{id}/fetch", Method::Post, fetch_blob},
    {"/api/transfers", Method::Get, list_transfers},
    {"/api/transfers/{blob_id}", Method::Get, get_transfer_status},
    // compute_jobs.cpp
    {"/api/compute/jobs", Method::Get, list_compute_jobs},
    {"/api/compute/jobs", Method::Post, submit_compute_job},
    {"/api/compute/jobs/{id}", Method::Get, get_compute_job},
    {"/api/compute/jobs/{id}/artifacts/{*name}", Method::Get, download_job_artifact},
    {"/api/compute/jobs/{id}/cancel", Method::Post, cancel_own_job},
    {"/api/compute/jobs/{id}/approve", Method::Post, approve_own_job},
    {"/api/compute/jobs/{id}/reject", Method::Post, reject_own_job},
    // compute_remote.cpp
    {"/api/compute/remote/submit", Method::Post, remote_submit_job},
    {"/api/compute/remote/result", Method::Post, remote_job_result},
    {"/api/compute/remote/cancel", Method::Post, remote_cancel_job},
    // compute_worker.cpp
    {"/api/compute/worker", Method::Get, get_worker_status},
    {"/api/compute/worker/start", Method::Post, start_worker},
    {"/api/compute/worker/stop", Method::Post, stop_worker},
    {"/api/compute/offers", Method::Get, list_compute_offers},
    // payments.cpp
    {"/api/compute/payments", Method::Get, list_payments},
    {"/api/compute/trust", Method::Get, get_trust},
    {"/api/compute/credit", Method::Get, get_credit},
    // collections.cpp
    {"/api/collections", Method::Get, list_collections},
    {"/api/collections", Method::Post, create_collection},
    {"/api/collections/{id}", Method::Get, get_collection},
    {"/api/collections/{id}/fetch", Method::Post, fetch_collection},
    // models.cpp
    {"/api/models/publish", Method::Post, publish_model},
    {"/api/models/search", Method::Get, search_models},
    {"/api/models/{id}", Method::Get, get_model},
    {"/api/models/{id}/pull", Method::Post, pull_model},
    {"/api/models/{id}/acl", Method::Get, get_model_acl},
    {"/api/models/{id}/acl", Method::Post, update_model_acl},
    // inference.cpp
    {"/api/models/{id}/infer", Method::Post, infer_model},
    {"/api/models/{id}/infer/stream", Method::Post, infer_model_stream},
};

}  // namespace

Router build_router() {
    Router r;
    for (const auto& e : kRoutes) r.route(e.pattern, e.method, e.handler, e.options);
    // Every other GET and HEAD: the browser interface.
    r.fallback(&serve_ui);
    return r;
}

}  // namespace marrowfen::api
