// The local user's compute jobs: submit one for a repository of this node, list and read jobs with
// their results, download an artifact of a result, and cancel, approve or reject an own job.
// Jobs and results live in the state's stores; the worker loop picks submitted jobs up.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "http/auth.hpp"
#include "routes/handlers.hpp"
#include "routes/repo_access.hpp"
#include "routes/step_skips.hpp"
#include "node/dht_link.hpp"
#include "node/workflow_start.hpp"
#include "market/market.hpp"
#include "market/settlement.hpp"
#include "services/blob_service.hpp"
#include "market/compute_jobs.hpp"
#include "market/payments.hpp"
#include "services/loop_wake.hpp"
#include "services/state.hpp"
#include "mw_jobs/dispatch.hpp"
#include "mw_workflow/job_config.hpp"
#include "mw_workflow/workflow_snapshot.hpp"
#include "mw_lfs/blob.hpp"
#include "mw_lfs/blob_store.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {

namespace {

namespace asio = boost::asio;
using mw_compute::job::ComputeJob;
using mw_compute::permissions::PermissionLevel;
using mw_compute::permissions::PermissionScope;
using nlohmann::json;

constexpr size_t kMaxActiveOwnJobs = 32;
constexpr size_t kArtifactChunk = 4096;
constexpr auto kArtifactWait = std::chrono::seconds(90);
constexpr auto kArtifactPoll = std::chrono::milliseconds(500);

std::optional<std::string> values_warning(const ComputeJob& j, const mw_core::config::Config& c) {
    return remote_values_warning(j, c);
}

// Without a worker of its own and without a cluster token, a node neither runs its jobs nor
// offers them to anyone: they wait for ever unless this is said.
std::optional<std::string> offer_notice(const ComputeJob& j, const mw_core::config::Config& c, const mw_core::PeerId& own) {
    if (j.submitter != own || (c.compute && c.compute->worker_enabled)) return std::nullopt;
    if (c.cluster_token && !c.cluster_token->empty()) return std::nullopt;
    if (j.status.finished()) return std::nullopt;
    return std::string(
        "no cluster_token configured and no worker enabled: this node neither runs the job nor offers it to other "
        "workers, so it stays pending; set cluster_token (the same on every node) or enable the worker");
}

// 4 to 39 hexadecimal digits: an abbreviated commit id, which workers refuse to fetch.
bool abbreviated_commit(std::string_view c) {
    return c.size() >= 4 && c.size() < 40 &&
           std::ranges::all_of(c, [](unsigned char x) { return std::isxdigit(x) != 0; });
}

// The unit of the job's amounts: its chain's; a chain that names none runs on credit, counted in sats.
std::string amount_unit(const ComputeJob& j) {
    auto chain = mw_compute::payment::ChainType::from_str(j.preferred_chain);
    return chain ? std::string(chain->amount_unit()) : std::string("sats");
}

json list_row(const ComputeJob& j) {
    json row = {{"commit_sha", j.commit_sha},
            {"created_at", mw_core::time::to_rfc3339_offset(j.created_at)},
            {"docker_image", shown_job_text(j, j.config.docker_image)},
            {"env_approval_pending", j.env_approval_pending},
            {"environment", j.environment},
            {"id", j.id},
            {"max_payment_sats", j.max_payment_sats},
            {"name", shown_job_text(j, j.config.name)},
            {"repo", j.repo_name},
            {"repo_name", j.repo_name},
            {"status", std::string(j.status.name())},
            {"submitter", j.submitter.to_string()},
            {"unit", amount_unit(j)}};
    // Why a job failed (its payment, its run) shows in the list as in the job's own view.
    if (const auto* f = j.status.get<mw_compute::job::status::Failed>(); f && !f->reason.empty()) row["error"] = f->reason;
    return row;
}

// At most this many lines of the failing step are listed by number; the whole text is in "script".
constexpr size_t kFailedStepLines = 200;

// A failed run's script as kept, and the failing step's lines of it by number.
void add_kept_script(json& v, const mw_compute::result::KeptScript& kept) {
    if (kept.text.empty()) return;
    v["script"] = {{"file", "run.sh"}, {"first_line", kept.first_line}, {"text", kept.text}, {"whole", kept.whole}};
    if (!kept.failed_step) return;
    const auto& step = *kept.failed_step;
    json lines = json::array();
    std::string_view text = kept.text;
    for (uint32_t n = kept.first_line; !text.empty() && n <= step.last_line && lines.size() < kFailedStepLines; ++n) {
        const auto nl = text.find('\n');
        if (n >= step.first_line) lines.push_back({{"number", n}, {"text", std::string(text.substr(0, nl))}});
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    v["failed_step"] = {
        {"first_line", step.first_line}, {"last_line", step.last_line}, {"lines", std::move(lines)}, {"name", step.name}};
}

json result_object(const mw_compute::result::JobResult& r, const mw_lfs::store::BlobStore& blobs) {
    json artifact_rows = json::array();
    for (const auto& a : r.artifact_blobs)
        artifact_rows.push_back({{"blob_id", a.blob_id.to_string()},
                                 {"local", blobs.has(a.blob_id)},
                                 {"name", a.name},
                                 {"size", a.size}});
    json outputs = json::object();
    for (const auto& [k, v] : r.outputs) outputs[k] = v;
    const double cpu = r.peak_cpu_percent;
    json v = {{"artifact_blobs", std::move(artifact_rows)},
            {"artifacts", r.artifacts.size()},
            {"execution_time_ms", r.execution_time_ms},
            {"exit_code", r.exit_code},
            {"id", r.id},
            {"outputs", std::move(outputs)},
            {"resource_usage",
             {{"disk_used_mb", r.disk_used_mb},
              {"peak_cpu_percent", std::isfinite(cpu) ? json(cpu) : json(nullptr)},
              {"peak_ram_mb", r.peak_ram_mb}}},
            {"stderr_tail", r.stderr_tail},
            {"stdout_tail", r.stdout_tail},
            {"summary", r.summary_md},
            {"worker_id", r.worker_id.to_string()}};
    add_kept_script(v, r.script);
    return v;
}

json job_view(const ComputeJob& j, const AppState& s) {
    const auto& results = *s.job_results;
    const auto& blobs = *s.blobs->blob_store;
    const auto& payments = *s.payments;
    json permissions = json::object();
    for (const auto& [scope, level] : j.permissions)
        permissions[std::string(mw_compute::workflow::to_string(scope))] =
            std::string(mw_compute::workflow::to_string(level));
    json v = {{"cancel_in_progress", j.cancel_in_progress},
              {"commit_sha", j.commit_sha},
              {"concurrency_group", j.concurrency_group},
              {"created_at", mw_core::time::to_rfc3339_offset(j.created_at)},
              {"env_approval_pending", j.env_approval_pending},
              {"environment", j.environment},
              {"environment_url", j.environment_url},
              {"id", j.id},
              {"job_config",
               {{"docker_image", shown_job_text(j, j.config.docker_image)},
                {"name", shown_job_text(j, j.config.name)},
                {"steps", j.config.steps.size()},
                {"timeout_secs", j.config.timeout_secs}}},
              {"max_payment_sats", j.max_payment_sats},
              {"permissions", std::move(permissions)},
              {"preferred_chain", j.preferred_chain},
              {"repo_name", j.repo_name},
              {"status", std::string(j.status.name())},
              {"submitter", j.submitter.to_string()},
              {"unit", amount_unit(j)}};
    if (auto w = values_warning(j, s.config); w && j.submitter == s.identity.peer_id()) v["warning"] = std::move(*w);
    if (auto n = offer_notice(j, s.config, s.identity.peer_id())) v["notice"] = std::move(*n);
    if (auto w = waiting_reason(j, s)) v["waiting_reason"] = std::move(*w);
    // Why it failed, a payment's failure included, which otherwise only the log would tell.
    if (const auto* f = j.status.get<mw_compute::job::status::Failed>(); f && !f->reason.empty()) v["error"] = f->reason;
    if (const auto* r = results.for_job(j.id)) {
        v["result"] = result_object(*r, blobs);
        // A job that left steps out says which and why, so a skip does not pass for a run.
        v["skipped_steps"] = skipped_steps_json(j, r);
        v["steps_skipped"] = v["skipped_steps"].size();
    }
    v["steps"] = steps_json(j, results.for_job(j.id));
    if (const auto* c = payments.for_job(j.id))
        v["payment"] = {{"channel_id", c->id},
                        {"escrow_amount", c->escrow_amount},
                        {"released_amount", c->released_amount},
                        {"status", std::string(mw_compute::payment::payment_status_name(c->status))},
                        {"unit", std::string(c->chain.amount_unit())}};
    return v;
}

struct SubmitRequest {
    std::string repo_name;
    std::string commit_sha;
    std::string job_config_yaml;
    uint64_t max_payment_sats = 0;
    std::string preferred_chain = std::string(default_chain());
    std::optional<uint64_t> max_payment_units;
    bool verify = false;
};

std::expected<SubmitRequest, Response> read_submit(const mw_core::json::Json& body) {
    auto obj = repos::record_object(body, "SubmitComputeJobRequest",
                                    {"repo_name", "commit_sha", "job_config_yaml", "max_payment_sats",
                                     "preferred_chain", "max_payment_units", "verify"});
    if (!obj) return std::unexpected(std::move(obj.error()));
    auto r = mw_core::json::ObjectReader::of(*obj, "SubmitComputeJobRequest");
    if (!r) return std::unexpected(json_body_mismatch(r.error().message));
    SubmitRequest s;
    auto fail = [](const mw_core::json::JsonError& e) { return std::unexpected(json_body_mismatch(e.message)); };
    auto repo = r->req<std::string>("repo_name");
    if (!repo) return fail(repo.error());
    auto commit = r->req<std::string>("commit_sha");
    if (!commit) return fail(commit.error());
    auto yaml = r->req<std::string>("job_config_yaml");
    if (!yaml) return fail(yaml.error());
    auto sats = r->req<uint64_t>("max_payment_sats");
    if (!sats) return fail(sats.error());
    auto chain = r->or_default<std::string>("preferred_chain", std::string(default_chain()));
    if (!chain) return fail(chain.error());
    auto units = r->opt<uint64_t>("max_payment_units");
    if (!units) return fail(units.error());
    auto verify = r->or_default<bool>("verify", false);
    if (!verify) return fail(verify.error());
    s.repo_name = std::move(*repo);
    s.commit_sha = std::move(*commit);
    s.job_config_yaml = std::move(*yaml);
    s.max_payment_sats = *sats;
    s.preferred_chain = std::move(*chain);
    s.max_payment_units = *units;
    s.verify = *verify;
    return s;
}

// The job of `id` when it exists and this node submitted it; else the bare status to answer.
std::expected<const ComputeJob*, unsigned> own_job(const AppState& s, std::string_view id) {
    const auto* job = s.compute_jobs->get(id);
    if (!job) return std::unexpected(404u);
    if (job->submitter != s.identity.peer_id()) return std::unexpected(403u);
    return job;
}

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

Task<Response> list_compute_jobs(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    json rows = json::array();
    const auto who = repo_viewer(req, *g);
    for (const auto* j : g->compute_jobs->list())
        if (g->foreign_repos->contains(j->id) || repo_open_to(who, *g, j->repo_name)) rows.push_back(list_row(*j));
    co_return json_answer(200, rows);
}

namespace {

Task<std::expected<SubmitRequest, Response>> read_submit_request(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return read_submit(*body);
}

}  // namespace

Task<std::optional<Response>> check_submit_compute_job(Request& req) {
    auto parsed = co_await read_submit_request(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> submit_compute_job(Request& req, const SharedState& state) {
    auto sub = co_await read_submit_request(req);
    if (!sub) co_return std::move(sub.error());

    // Workers fetch a job only at its full commit id: an abbreviation of a hosted repository's
    // commit is resolved here, off the lock, so the job goes out with the full id.
    if (abbreviated_commit(sub->commit_sha)) {
        std::optional<std::filesystem::path> folder;
        std::shared_ptr<RepoWork> work;
        {
            auto g = co_await state->read();
            if (const auto* repo = find_repo(g->config, sub->repo_name)) folder = repo->path;
            work = repo_work(*g);
        }
        if (folder) {
            auto resolve = [folder = *folder, rev = sub->commit_sha + "^{commit}"](const CancelFlag&) {
                return workflows::resolve_commit(folder, rev);
            };
            auto full = co_await offload(work->transfers(), std::move(resolve));
            if (!full)
                co_return Response::error(400, fmt::format("commit {} is not a commit of repository {}", sub->commit_sha,
                                                           sub->repo_name));
            sub->commit_sha = std::move(*full);
        }
    }

    // One write guard for the whole submission: the count, the credit check and the insertion
    // are one step.
    auto g = co_await state->write();
    const auto own = g->identity.peer_id();
    size_t active_own = 0;
    for (const auto* j : g->compute_jobs->list())
        if (j->submitter == own && !j->status.finished()) ++active_own;
    if (active_own >= kMaxActiveOwnJobs) co_return Response::bare(429);

    const auto& compute = g->config.compute;
    // A chain with a backend pays with money; any other job runs on mutual credit.
    auto chain = mw_compute::payment::ChainType::from_str(sub->preferred_chain);
    if (!(chain && g->payments->backend_for(*chain)) && !g->credit->may_spend(credit_allowance(g->config)))
        co_return Response::bare(402);

    auto config = mw_compute::job::parse_ci_config(sub->job_config_yaml);
    if (!config) co_return Response::bare(400);
    auto job = ComputeJob::create(g->identity, own, std::move(sub->repo_name), std::move(sub->commit_sha),
                                  std::move(*config), mw_compute::job::kSubmittedJobRequirements, sub->max_payment_sats,
                                  std::move(sub->preferred_chain));
    if (sub->max_payment_units) job = ComputeJob::with_payment_units(std::move(job), g->identity, *sub->max_payment_units);
    job.verify = sub->verify || (compute && compute->require_verification);

    auto warning = values_warning(job, g->config);
    json answer = {{"id", job.id}, {"status", "Pending"}, {"warning", warning ? json(*warning) : json(nullptr)}};
    if (auto notice = offer_notice(job, g->config, own)) answer["notice"] = std::move(*notice);
    g->compute_jobs->add(std::move(job));
    // The loops take the job up now instead of at their next tick.
    g->wake->wake_for(WorkNews::JobsAdded);
    co_return json_answer(200, answer);
}

Task<Response> get_compute_job(Request& req, const SharedState& state) {
    auto g = co_await state->read();
    const auto* job = g->compute_jobs->get(req.param("id"));
    if (!job) co_return Response::bare(404);
    if (!caller_may_act_on(req, g->api_token, g->identity.peer_id(), job->repo_name)) co_return Response::bare(403);
    co_return json_answer(200, job_view(*job, *g));
}

Task<Response> download_job_artifact(Request& req, const SharedState& state) {
    std::optional<mw_core::BlobId> blob;
    mw_lfs::store::SharedBlobStore blobs;
    {
        auto g = co_await state->read();
        const auto* result = g->job_results->for_job(req.param("id"));
        // A job token reads only the artifacts of its own repository's jobs, and learns nothing of
        // another repository's job, not even whether it has a result yet.
        if (auto bound = job_caller_repo(req, g->api_token, g->identity.peer_id())) {
            const auto* job = g->compute_jobs->get(req.param("id"));
            if ((job || result) && (!job || bound->empty() || job->repo_name != *bound)) co_return Response::bare(403);
        }
        if (!result) co_return Response::bare(404);
        // The name is only compared: the bytes come from the blob store by the blob's id.
        const auto& name = req.param("name");
        for (const auto& a : result->artifact_blobs)
            if (a.name == name) {
                blob = a.blob_id;
                break;
            }
        if (!blob) co_return Response::bare(404);
        blobs = g->blobs->blob_store;
    }
    if (!blobs->has(*blob)) {
        // A result from another worker names a blob that is not here yet: the fetch tick takes
        // it from the peers that announce it.
        std::shared_ptr<DhtLink> dht;
        {
            auto g = co_await state->write();
            g->blobs->wanted_blobs.insert(*blob);
            dht = g->dht;
        }
        if (dht) {
            auto lookup = dht->lookup_blob(mw_lfs::blob::blob_dht_address(*blob));
            (void)co_await std::move(lookup);
        }
        const auto deadline = std::chrono::steady_clock::now() + kArtifactWait;
        while (!blobs->has(*blob)) {
            if (std::chrono::steady_clock::now() >= deadline) co_return Response::bare(404);
            co_await sleep_for(kArtifactPoll);
        }
    }
    const int fd = ::open(blobs->blob_path(*blob).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) co_return Response::bare(errno == ENOENT ? 404 : 500);
    auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    Response r;
    r.status = 200;
    r.stream = [file]() -> Task<std::optional<std::string>> {
        std::string chunk(kArtifactChunk, '\0');
        for (;;) {
            const ssize_t n = ::read(*file, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) co_return std::nullopt;
            chunk.resize(static_cast<size_t>(n));
            co_return chunk;
        }
    };
    co_return r;
}

Task<Response> cancel_own_job(Request& req, const SharedState& state) {
    const std::string id = req.param("id");
    std::optional<mw_core::PeerId> worker;
    {
        // Cancelled before the worker hears of it: from then on this node confirms the match to
        // no one, so a copy of the submission sent meanwhile runs nowhere.
        auto g = co_await state->write();
        auto job = own_job(*g, id);
        if (!job) co_return Response::bare(job.error());
        if ((*job)->status.finished()) co_return json_answer(200, json{{"cancelled", true}, {"note", "already terminal"}});
        if (const auto* m = (*job)->status.get<mw_compute::job::status::Matched>()) worker = m->worker;
        if (const auto* v = (*job)->status.get<mw_compute::job::status::Verifying>()) worker = v->second_worker;
        if (auto* j = g->compute_jobs->get_mut(id)) {
            j->status = mw_compute::job::status::Cancelled{};
            j->env_approval_pending = false;
            mw_compute::dispatch::unblock_ready_jobs(*g->compute_jobs, *g->job_results);
        }
    }
    bool remote_notified = false;
    if (worker) remote_notified = co_await dispatch::send_cancel_to_worker(state, id, *worker, "submitter cancelled");
    // Every channel of the job is refunded; no lock is held while the backends are called.
    auto refund = dispatch::settle_job_payment_for_worker(state, id, false, std::nullopt);
    co_await std::move(refund);
    co_return json_answer(200, json{{"cancelled", true}, {"remote_notified", remote_notified}});
}

Task<Response> approve_own_job(Request& req, const SharedState& state) {
    auto g = co_await state->write();
    const std::string id = req.param("id");
    auto job = own_job(*g, id);
    if (!job) co_return Response::bare(job.error());
    if (!(*job)->env_approval_pending) co_return json_answer(200, json{{"approved", true}, {"note", "no approval pending"}});
    std::string environment = (*job)->environment;
    mw_compute::dispatch::approve_job(*g->compute_jobs, id);
    co_return json_answer(200, json{{"approved", true}, {"environment", std::move(environment)}});
}

Task<Response> reject_own_job(Request& req, const SharedState& state) {
    {
        auto g = co_await state->read();
        auto job = own_job(*g, req.param("id"));
        if (!job) co_return Response::bare(job.error());
        if (!(*job)->env_approval_pending)
            co_return json_answer(200, json{{"rejected", true}, {"note", "no approval pending"}});
    }
    // The cancel checks the credential, the job and its owner again.
    Response r = co_await cancel_own_job(req, state);
    if (r.status != 200 || r.body.empty()) co_return r;
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object()) co_return r;
    j["rejected"] = true;
    co_return json_answer(200, j);
}

}  // namespace marrowfen::api
