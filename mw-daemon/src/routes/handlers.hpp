#pragma once
// Every route handler of the API, grouped by the file under src/routes/ that holds it. The route
// table (src/routes/table.cpp) names each one beside its method and path, and the check of
// the body or query a route refuses before the router looks at the credentials.
#include "mw_daemon/http/router.hpp"

namespace marrowfen::api {

// identity.cpp: node identity and profile
Task<Response> get_id(Request& req, const SharedState& state);
Task<Response> get_profile(Request& req, const SharedState& state);
Task<Response> update_profile(Request& req, const SharedState& state);
Task<Response> export_identity(Request& req, const SharedState& state);
Task<Response> import_identity(Request& req, const SharedState& state);
Task<std::optional<Response>> check_update_profile(Request& req);
Task<std::optional<Response>> check_export_identity(Request& req);
Task<std::optional<Response>> check_import_identity(Request& req);

// status.cpp: status and analytics
Task<Response> get_status(Request& req, const SharedState& state);
Task<Response> get_analytics_summary(Request& req, const SharedState& state);
Task<Response> get_analytics_history(Request& req, const SharedState& state);

// daemon.cpp: daemon control
Task<Response> shutdown_daemon(Request& req, const SharedState& state);

// peers.cpp: known peers and name resolution
Task<Response> get_peers(Request& req, const SharedState& state);
Task<Response> peer_exchange(Request& req, const SharedState& state);
Task<Response> resolve_peer(Request& req, const SharedState& state);

// payments.cpp: payment channels, trust and mutual credit
Task<Response> list_payments(Request& req, const SharedState& state);
Task<Response> get_trust(Request& req, const SharedState& state);
Task<Response> get_credit(Request& req, const SharedState& state);

// repos_hosting.cpp: hosted repositories
Task<Response> list_repos(Request& req, const SharedState& state);
Task<Response> add_repo(Request& req, const SharedState& state);
Task<std::optional<Response>> check_add_repo(Request& req);
Task<Response> get_repo(Request& req, const SharedState& state);
Task<Response> remove_repo(Request& req, const SharedState& state);

// repos_clone.cpp: cloning a repository to host it
Task<Response> clone_repo(Request& req, const SharedState& state);
Task<std::optional<Response>> check_clone_repo(Request& req);

// repos_views.cpp: history views of a hosted repository
Task<Response> get_repo_refs(Request& req, const SharedState& state);
Task<Response> get_repo_branches(Request& req, const SharedState& state);
Task<Response> get_repo_log(Request& req, const SharedState& state);
Task<Response> get_ci_config(Request& req, const SharedState& state);

// repos_browse.cpp: browsing a hosted repository
Task<Response> get_repo_tree(Request& req, const SharedState& state);
Task<Response> get_repo_file(Request& req, const SharedState& state);

// remote_refs.cpp: git exchange with the owning node: refs and fetch
Task<Response> remote_list_refs(Request& req, const SharedState& state);
Task<Response> remote_fetch(Request& req, const SharedState& state);

// remote_push.cpp: git exchange with the owning node: push
Task<Response> remote_push(Request& req, const SharedState& state);

// acl.cpp: push access lists
Task<Response> get_acl(Request& req, const SharedState& state);
Task<Response> update_acl(Request& req, const SharedState& state);
Task<std::optional<Response>> check_update_acl(Request& req);

// collab.cpp: patches and merge requests
Task<Response> list_patches(Request& req, const SharedState& state);
Task<Response> submit_patch(Request& req, const SharedState& state);
Task<std::optional<Response>> check_submit_patch(Request& req);
Task<Response> list_merge_requests(Request& req, const SharedState& state);
Task<Response> submit_merge_request(Request& req, const SharedState& state);
Task<Response> reject_merge_request(Request& req, const SharedState& state);

// collab_accept.cpp: accepting a merge request
Task<Response> accept_merge_request(Request& req, const SharedState& state);

// network_repos.cpp: the network repository view
Task<Response> list_network_repos(Request& req, const SharedState& state);

// network_browse.cpp: browsing a peer's repository
Task<Response> get_network_repo_tree(Request& req, const SharedState& state);
Task<Response> get_network_repo_file(Request& req, const SharedState& state);

// blobs.cpp: stored blobs, serving them, fetching them from peers, and the downloads
Task<Response> list_blobs(Request& req, const SharedState& state);
Task<Response> upload_blob(Request& req, const SharedState& state);
Task<std::optional<Response>> check_upload_blob(Request& req);
Task<Response> upload_blob_bytes(Request& req, const SharedState& state);
Task<Response> get_blob_info(Request& req, const SharedState& state);
Task<Response> remove_blob(Request& req, const SharedState& state);
Task<Response> download_blob(Request& req, const SharedState& state);
Task<Response> get_blob_meta(Request& req, const SharedState& state);
Task<Response> serve_piece(Request& req, const SharedState& state);
Task<Response> fetch_blob(Request& req, const SharedState& state);
Task<Response> list_transfers(Request& req, const SharedState& state);
Task<Response> get_transfer_status(Request& req, const SharedState& state);

// compute_jobs.cpp: the local user's compute jobs
Task<Response> list_compute_jobs(Request& req, const SharedState& state);
Task<Response> submit_compute_job(Request& req, const SharedState& state);
Task<std::optional<Response>> check_submit_compute_job(Request& req);
Task<Response> get_compute_job(Request& req, const SharedState& state);
Task<Response> download_job_artifact(Request& req, const SharedState& state);
Task<Response> cancel_own_job(Request& req, const SharedState& state);
Task<Response> approve_own_job(Request& req, const SharedState& state);
Task<Response> reject_own_job(Request& req, const SharedState& state);

// compute_remote.cpp: jobs, results and cancels between daemons
Task<Response> remote_submit_job(Request& req, const SharedState& state);
Task<std::optional<Response>> check_remote_submit_job(Request& req);
Task<Response> remote_job_result(Request& req, const SharedState& state);
Task<std::optional<Response>> check_remote_job_result(Request& req);
Task<Response> remote_cancel_job(Request& req, const SharedState& state);
Task<std::optional<Response>> check_remote_cancel_job(Request& req);
// The submitter's signed answer to a worker asking whether a job offered to it is still wanted.
Task<Response> remote_confirm_match(Request& req, const SharedState& state);
Task<std::optional<Response>> check_remote_confirm_match(Request& req);

// compute_worker.cpp: this node's worker role and other workers' offers
Task<Response> get_worker_status(Request& req, const SharedState& state);
Task<Response> start_worker(Request& req, const SharedState& state);
Task<std::optional<Response>> check_start_worker(Request& req);
Task<Response> stop_worker(Request& req, const SharedState& state);
Task<Response> list_compute_offers(Request& req, const SharedState& state);

// secrets.cpp: repository secrets (names only leave the node)
Task<Response> list_secrets(Request& req, const SharedState& state);
Task<Response> set_secret(Request& req, const SharedState& state);
Task<std::optional<Response>> check_set_secret(Request& req);
Task<Response> delete_secret(Request& req, const SharedState& state);

// workflows_list.cpp: the workflows of a hosted repository
Task<Response> list_workflows(Request& req, const SharedState& state);

// workflows.cpp: starting workflows by hand, their runs and reruns
Task<Response> dispatch_workflow(Request& req, const SharedState& state);
Task<std::optional<Response>> check_dispatch_workflow(Request& req);
Task<Response> list_workflow_runs(Request& req, const SharedState& state);
Task<std::optional<Response>> check_list_workflow_runs(Request& req);
Task<Response> get_workflow_run(Request& req, const SharedState& state);
Task<Response> rerun_workflow_run(Request& req, const SharedState& state);

// caches_routes.cpp: CI build caches, here and advertised by peers
Task<Response> save_cache(Request& req, const SharedState& state);
Task<std::optional<Response>> check_save_cache(Request& req);
Task<Response> find_cache(Request& req, const SharedState& state);
Task<std::optional<Response>> check_find_cache(Request& req);
Task<Response> list_caches(Request& req, const SharedState& state);
Task<Response> get_cache(Request& req, const SharedState& state);
Task<Response> delete_cache(Request& req, const SharedState& state);

// collections.cpp: signed collection manifests, created here or fetched from peers
Task<Response> list_collections(Request& req, const SharedState& state);
Task<Response> create_collection(Request& req, const SharedState& state);
Task<std::optional<Response>> check_create_collection(Request& req);
Task<Response> get_collection(Request& req, const SharedState& state);
Task<Response> fetch_collection(Request& req, const SharedState& state);

// models.cpp: publishing, searching, showing and pulling models; their access lists
Task<Response> publish_model(Request& req, const SharedState& state);
Task<std::optional<Response>> check_publish_model(Request& req);
Task<Response> search_models(Request& req, const SharedState& state);
Task<Response> get_model(Request& req, const SharedState& state);
Task<Response> pull_model(Request& req, const SharedState& state);
Task<Response> get_model_acl(Request& req, const SharedState& state);
Task<Response> update_model_acl(Request& req, const SharedState& state);
Task<std::optional<Response>> check_update_model_acl(Request& req);

// inference.cpp: a prompt run on a model here or at a node that seeds it, whole or streamed
Task<Response> infer_model(Request& req, const SharedState& state);
Task<Response> infer_model_stream(Request& req, const SharedState& state);

// web.cpp: the browser interface, the fallback for GET and HEAD on every other path
Task<Response> serve_ui(Request& req, const SharedState& state);

}  // namespace marrowfen::api

