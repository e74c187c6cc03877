// The worker loop: a pass claims a runnable job (own or foreign), runs it on this machine and
// books its outcome in the job store; pruning of the job store.
#include "market/worker_loop.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "fetch/peer_client.hpp"
#include "node/dht_link.hpp"
#include "node/engine_cleanup.hpp"
#include "market/foreign_jobs.hpp"
#include "market/market_pay.hpp"
#include "market/settlement.hpp"
#include "node/workflow_start.hpp"
#include "services/blob_service.hpp"
#include "market/compute_jobs.hpp"
#include "services/network_view.hpp"
#include "market/payments.hpp"
#include "services/peer_book.hpp"
#include "services/loop_wake.hpp"
#include "services/state.hpp"
#include "mw_jobs/dispatch.hpp"
#include "mw_runner/docker_runner.hpp"
#include "mw_runner/job_folder.hpp"
#include "mw_runner/local_executor.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_lfs/blob.hpp"

namespace marrowfen::dispatch {

namespace {

constexpr std::string_view kDispatchTarget = "marrowfen::dispatch";
constexpr size_t kMaxReasonBytes = 500;

using mw_compute::dispatch::WorkerCapacity;
using mw_compute::job::ComputeJob;
using mw_compute::result::JobResult;
using ForeignStop = api::ForeignRepos::StopFlag;

// What a pass needs of the state, copied under one read guard.
struct TickInputs {
    mw_core::config::ComputeConfig compute;
    std::filesystem::path data_dir;
    std::shared_ptr<api::EngineRecord> engine_record;
    std::filesystem::path config_path;
    std::filesystem::path identity_path;
    mw_core::config::PaymentsConfig payments;  // for the wallet's files, which jobs must not read
    uint16_t api_port = 0;
    uint16_t p2p_port = 0;
    std::optional<mw_core::Identity> identity;
    std::set<std::string, std::less<>> foreign_ids;
    std::vector<std::pair<std::string, std::filesystem::path>> repos;
};

mw_compute::runner::RunnerLimits limits_of(const mw_core::config::ComputeConfig& c) {
    return {.max_cpu_cores = c.max_cpu_cores,
            .max_ram_mb = c.max_ram_mb,
            .max_disk_mb = c.max_disk_mb,
            .max_job_timeout_secs = c.max_job_timeout_secs};
}

// The job's repository is at hand: a checkout made for a foreign job, or a configured repository
// whose folder exists.
mw_compute::dispatch::Runnable repo_check(const TickInputs& in) {
    return [&in](const ComputeJob& job) {
        if (in.foreign_ids.contains(job.id)) return true;
        for (const auto& [name, path] : in.repos) {
            if (name != job.repo_name) continue;
            std::error_code ec;
            (void)std::filesystem::status(path, ec);
            if (!ec) return true;
        }
        return false;
    };
}

using Waits = std::map<std::string, std::string, std::less<>>;

// Why this worker passes over each pending job that it cannot take for a lasting cause: a
// requirement above its caps, a repository it does not have, or Docker in local mode.
Waits local_waits(const mw_compute::job::ComputeJobStore& store, const WorkerCapacity& capacity,
                  const mw_compute::dispatch::Runnable& repo_ok, std::string_view own) {
    Waits out;
    for (const auto* j : store.pending()) {
        const auto misses = mw_compute::dispatch::cap_shortfalls(capacity, j->requirements);
        if (!misses.empty()) out[j->id] = mw_compute::dispatch::describe_shortfalls(misses, own);
        else if (mw_compute::dispatch::needs_docker(*j) && !capacity.docker)
            out[j->id] = fmt::format("needs docker; worker {} runs jobs as local processes", own);
        else if (!repo_ok(*j)) out[j->id] = fmt::format("repository {} is not at hand on worker {}", j->repo_name, own);
    }
    return out;
}

// The folder a claimed job runs on, or none. Another node's job runs on its own checkout only,
// never on a repository of this node that happens to share its name.
std::optional<std::filesystem::path> repo_folder(const api::AppState& s, const ComputeJob& job) {
    if (const auto* f = s.foreign_repos->find(job.id)) return f->path;
    if (job.submitter != s.identity.peer_id()) return std::nullopt;
    for (const auto& r : s.config.repos)
        if (r.name == job.repo_name) return r.path;
    return std::nullopt;
}

// Books a finished run or its error in the stores, under the caller's write guard; gives the
// matrix siblings that fail-fast cancelled.

std::vector<mw_compute::dispatch::CancelEntry> book_outcome(api::AppState& s, const ComputeJob& job,
                                                            std::expected<JobResult, mw_core::ContextError> outcome) {
    auto& jobs = *s.compute_jobs;
    auto& results = *s.job_results;
    std::vector<mw_compute::dispatch::CancelEntry> cancelled;
    if (!outcome) {
        cancelled = mw_compute::dispatch::fail_job_fail_fast(jobs, job.id, failure_reason(outcome.error()));
    } else {
        book_given_if_unpaid(s, job, outcome->execution_time_ms);
        if (outcome->exit_code != 0) {
            const int32_t code = outcome->exit_code;
            results.add(std::move(*outcome));
            cancelled = mw_compute::dispatch::fail_job_fail_fast(jobs, job.id, fmt::format("exit code {}", code));
        } else {
            mw_compute::dispatch::complete_job(jobs, results, std::move(*outcome));
        }
    }
    mw_compute::dispatch::unblock_ready_jobs(jobs, results);
    return cancelled;
}

// Ends when the flag is raised: a foreign job withdrawn by its submitter while it runs.
boost::asio::awaitable<void> until_raised(ForeignStop stop) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (!stop->load()) {
        t.expires_after(std::chrono::milliseconds(100));
        co_await t.async_wait(boost::asio::use_awaitable);
    }
}

// The run, cut short once `stop` is raised: the runner kills the job's processes and removes its
// folder before the await ends.
boost::asio::awaitable<std::expected<JobResult, mw_core::ContextError>> stoppable(
    boost::asio::awaitable<std::expected<JobResult, mw_core::ContextError>> run, ForeignStop stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!stop) co_return co_await std::move(run);
    auto ended = co_await (std::move(run) || until_raised(stop));
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    co_return std::unexpected(mw_core::ContextError("withdrawn by its submitter"));
}

// This node seeds the artifacts of a run: recorded in the tracker and announced on the DHT, the
// announcements queued after the guard is released so that a full node queue never holds it.
boost::asio::awaitable<void> announce_result_blobs(const api::SharedState& state,
                                                   const std::vector<mw_core::types::ArtifactBlob>& artifacts) {
    if (artifacts.empty()) co_return;
    std::vector<std::pair<mw_core::BlobId, std::vector<uint8_t>>> announcements;
    std::shared_ptr<api::DhtLink> dht;
    {
        auto g = co_await state->write();
        const auto own = g->identity.peer_id();
        for (const auto& a : artifacts) {
            g->network->tracker.add_seeder(a.blob_id, own);
            uint32_t pieces = 1;
            if (auto meta = g->blobs->blob_store->get_meta(a.blob_id); meta && *meta)
                pieces = static_cast<uint32_t>((*meta)->piece_hashes.size());
            announcements.emplace_back(a.blob_id,
                                       api::signed_blob_announcement(g->identity, a.blob_id, a.size, pieces, std::nullopt));
        }
        dht = g->dht;
    }
    if (!dht) co_return;
    for (auto& [id, value] : announcements) {
        auto sent = dht->announce_blob(mw_lfs::blob::blob_dht_address(id), std::move(value));
        (void)co_await std::move(sent);
    }
}

}  // namespace

std::expected<mw_core::types::ArtifactBlob, std::string> BlobArtifactSink::store_artifact(std::string_view name,
                                                                                         std::string_view bytes) {
    auto meta = store_->store_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!meta) return std::unexpected(meta.error());
    return mw_core::types::ArtifactBlob{std::string(name), meta->blob_id, meta->total_size};
}

WorkerCapacity capacity_of(const mw_core::config::ComputeConfig& c) {
    return {.cpu_cores = c.max_cpu_cores,
            .ram_mb = c.max_ram_mb,
            .disk_mb = c.max_disk_mb,
            .gpu = c.has_gpu(),
            .network = c.allow_network_jobs,
            .docker = c.execution_mode == mw_core::config::ExecutionMode::Docker};
}

std::string failure_reason(const mw_core::ContextError& error) {
    // Why a job could not start is said in the job, not only in the log.
    std::string text = error.message;
    for (const auto& cause : error.causes) text += ": " + cause;
    return failure_reason(std::string_view(text));
}

std::string failure_reason(std::string_view message) {
    if (message.size() <= kMaxReasonBytes) return std::string(message);
    size_t cut = kMaxReasonBytes;
    // Back off continuation bytes so that a character is never split.
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    return std::string(message.substr(0, cut));
}

boost::asio::awaitable<void> prune_job_store(api::SharedState state) {
    std::vector<std::filesystem::path> folders;
    {
        auto g = co_await state->write();
        folders = api::prune_finished(*g->compute_jobs, *g->job_results, *g->foreign_repos,
                                      mw_core::time::UtcTime::now());
    }
    // A checkout can be a large tree: it leaves its name at once and is deleted on the remover's
    // thread, never on the I/O threads.
    for (const auto& f : folders) mw_compute::runner::discard_job_folder(f);
}

namespace {

// A Docker runner for one job, once the engine answers; none (logged) when it cannot be had.
boost::asio::awaitable<std::optional<mw_compute::runner::JobRunner>> docker_runner(const api::SharedState& state,
                                                                                  const TickInputs& in) {
    auto made = mw_compute::runner::JobRunner::with_socket(in.compute.docker_socket, in.data_dir / "jobs");
    if (!made) {
        mw_core::log::warn(kDispatchTarget, "worker cannot init docker runner: {}", made.error().message);
        co_return std::nullopt;
    }
    auto asked = made->docker().version();
    auto engine = co_await std::move(asked);
    if (!engine) {
        mw_core::log::warn(kDispatchTarget, "worker skipping dispatch: docker unreachable");
        co_return std::nullopt;
    }
    std::optional<mw_compute::runner::JobRunner> runner(std::move(*made));
    runner->set_allowed_images(in.compute.allowed_images);
    runner->set_allowed_volumes(in.compute.allowed_volumes);
    runner->limits = limits_of(in.compute);
    runner->set_engine_ledger(node::engine_ledger(*in.engine_record, in.data_dir));
    auto g = co_await state->read();
    runner->set_artifact_sink(std::make_shared<BlobArtifactSink>(g->blobs->blob_store));
    co_return runner;
}

boost::asio::awaitable<void> run_claimed_job(api::SharedState state, std::shared_ptr<const TickInputs> shared_in,
                                             ComputeJob claimed);

// A run that ends by an exception fails its job, so that it holds no place among the jobs
// running, and the loop looks for more work.
boost::asio::awaitable<void> run_guarded(api::SharedState state, std::shared_ptr<const TickInputs> shared_in,
                                         ComputeJob claimed) {
    const std::string id = claimed.id;
    std::string why;
    try {
        auto run = run_claimed_job(state, std::move(shared_in), std::move(claimed));
        co_await std::move(run);
        co_return;
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unknown exception";
    }
    mw_core::log::error(kDispatchTarget, "job {} run ended by an error: {}", id, mw_core::sanitize_log(why));
    auto g = co_await state->write();
    if (auto* j = g->compute_jobs->get_mut(id); j && j->status.is(mw_compute::job::JobStatus::Kind::Running)) {
        (void)mw_compute::dispatch::fail_job_fail_fast(*g->compute_jobs, id, "internal error");
        mw_compute::dispatch::unblock_ready_jobs(*g->compute_jobs, *g->job_results);
    }
    g->wake->wake_for(api::WorkNews::RunEnded);
}

// Logs each job's new reason to wait and keeps the reasons for the job routes.
boost::asio::awaitable<void> record_waits(api::SharedState state, const WorkerCapacity& capacity,
                                          const mw_compute::dispatch::Runnable& repo_ok, const mw_core::PeerId& own) {
    Waits waits;
    bool waits_changed = false;
    {
        auto g = co_await state->read();
        waits = local_waits(*g->compute_jobs, capacity, repo_ok, own.to_string().substr(0, 8));
        waits_changed = waits != g->offer_rounds.waiting;
    }
    if (waits_changed) {
        auto g = co_await state->write();
        for (const auto& [id, why] : waits)
            if (auto it = g->offer_rounds.waiting.find(id); it == g->offer_rounds.waiting.end() || it->second != why)
                mw_core::log::info(kDispatchTarget, "job {} waits: {}", id, mw_core::sanitize_log(why));
        g->offer_rounds.waiting = std::move(waits);
    }
}

// Claims the next job to run now. One whose payment has not arrived or whose escrow its submitter
// does not vouch for yet goes back and is passed over for the rest of the pass (`deferred`).
// Nothing once the runs fill max_concurrent_jobs or no runnable job is left.
boost::asio::awaitable<std::optional<ComputeJob>> claim_runnable(api::SharedState state,
                                                                 std::shared_ptr<const TickInputs> shared_in,
                                                                 const WorkerCapacity& capacity,
                                                                 const mw_core::PeerId& own,
                                                                 const mw_compute::dispatch::Runnable& runnable,
                                                                 std::set<std::string, std::less<>>& deferred,
                                                                 boost::asio::any_io_executor ex) {
    std::optional<ComputeJob> job;
    for (;;) {
        {
            auto g = co_await state->write();
            if (mw_compute::dispatch::running_count(*g->compute_jobs) >= shared_in->compute.max_concurrent_jobs)
                co_return std::nullopt;
            job = mw_compute::dispatch::claim_next_job(*g->compute_jobs, capacity, own, runnable);
        }
        if (!job) co_return std::nullopt;
        auto funded = job_is_funded(state, job->id);
        const bool paid = co_await std::move(funded);
        EscrowCheck checked{.what = EscrowWait::Wait, .reason = "payment not yet received"};
        if (paid) {
            auto escrow = check_submitter_escrow(state, job->id);
            checked = co_await std::move(escrow);
        }
        if (checked.what == EscrowWait::Run) co_return job;
        deferred.insert(job->id);
        if (checked.what == EscrowWait::Drop) {
            mw_core::log::info(kDispatchTarget, "dropping job {}: its submitter no longer wants it ({})", job->id,
                               checked.reason);
            auto drop = drop_foreign_job(state, job->id);
            co_await std::move(drop);
            continue;
        }
        if (checked.what == EscrowWait::GiveUp) {
            mw_core::log::warn(kDispatchTarget, "job {} failed: {}", job->id, checked.reason);
            {
                auto g = co_await state->write();
                (void)mw_compute::dispatch::fail_job_fail_fast(*g->compute_jobs, job->id, checked.reason);
            }
            // The submitter hears of it as of any job that could not run.
            boost::asio::co_spawn(ex, ship_result_back(state, job->id), boost::asio::detached);
            continue;
        }
        mw_core::log::info(kDispatchTarget, "deferring job {}: {}", job->id, checked.reason);
        {
            auto g = co_await state->write();
            if (auto* j = g->compute_jobs->get_mut(job->id)) j->status = mw_compute::job::status::Pending{};
        }
    }
}

}  // namespace

boost::asio::awaitable<void> run_dispatch_tick(api::SharedState state) {
    TickInputs in;
    {
        auto g = co_await state->read();
        const auto& compute = g->config.compute;
        if (!compute || !compute->worker_enabled) co_return;
        in.compute = *compute;
        in.data_dir = g->config.data_dir;
        in.engine_record = g->engine_record;
        in.config_path = g->config_path;
        in.identity_path = g->identity_path;
        in.payments = g->config.payments;
        in.api_port = g->config.api_port;
        in.p2p_port = g->config.p2p_port;
        in.identity = g->identity;
    }
    {
        auto sweep = sweep_unpaid_foreign_jobs(state);
        co_await std::move(sweep);
    }
    {
        auto g = co_await state->read();
        for (const auto& id : g->foreign_repos->job_ids()) in.foreign_ids.insert(id);
        for (const auto& r : g->config.repos) in.repos.emplace_back(r.name, r.path);
    }
    const auto capacity = capacity_of(in.compute);
    // Jobs whose payment has not arrived are passed over for the rest of the pass, so that one
    // unpaid job never keeps the others from running.
    std::set<std::string, std::less<>> deferred;
    const auto repo_ok = repo_check(in);
    const mw_compute::dispatch::Runnable runnable = [&](const ComputeJob& j) {
        return !deferred.contains(j.id) && repo_ok(j);
    };
    const auto own = in.identity->peer_id();

    auto noting = record_waits(state, capacity, repo_ok, own);
    co_await std::move(noting);
    {
        auto g = co_await state->read();
        if (mw_compute::dispatch::selectable(*g->compute_jobs, capacity, runnable).empty()) {
            if (const size_t pending = g->compute_jobs->pending().size(); pending > 0)
                mw_core::log::debug(kDispatchTarget,
                                    "worker idle with {} pending job(s): none fit caps (cpu={} ram={} disk={}) or lack repos",
                                    pending, in.compute.max_cpu_cores, in.compute.max_ram_mb, in.compute.max_disk_mb);
            co_return;
        }
        if (mw_compute::dispatch::running_count(*g->compute_jobs) >= in.compute.max_concurrent_jobs) co_return;
    }

    const bool docker = in.compute.execution_mode == mw_core::config::ExecutionMode::Docker;
    if (docker) {
        auto runner = docker_runner(state, in);
        auto made = co_await std::move(runner);
        if (!made) co_return;
    }

    // Up to max_concurrent_jobs runs at once, each a task of its own that wakes the loop when it
    // ends: a pass only claims and starts.
    auto shared_in = std::make_shared<const TickInputs>(in);
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        auto claiming = claim_runnable(state, shared_in, capacity, own, runnable, deferred, ex);
        auto job = co_await std::move(claiming);
        if (!job) co_return;
        auto run = run_guarded(state, shared_in, std::move(*job));
        boost::asio::co_spawn(ex, std::move(run), boost::asio::detached);
    }
}

namespace {

// A job whose repository is not at hand fails, with the runs its failure cancels; the workflows
// waiting for it start and the payments settle.
boost::asio::awaitable<void> fail_without_repo(api::SharedState state, std::string job_id) {
    std::vector<mw_compute::dispatch::CancelEntry> cancelled;
    {
        auto g = co_await state->write();
        cancelled = mw_compute::dispatch::fail_job_fail_fast(*g->compute_jobs, job_id, "repo unavailable");
        mw_compute::dispatch::unblock_ready_jobs(*g->compute_jobs, *g->job_results);
    }
    auto follow = api::fire_workflow_run_triggers(state, job_id);
    co_await std::move(follow);
    co_await settle_job_payment(state, job_id, false);
    co_await settle_cancelled_siblings(state, std::move(cancelled));
}

// The run of a job on this machine without Docker, in a folder of its own under the data folder.
boost::asio::awaitable<std::expected<JobResult, mw_core::ContextError>> run_locally(
    const TickInputs& in, const ComputeJob& job, const std::filesystem::path& folder,
    mw_lfs::store::SharedBlobStore blobs, const std::optional<std::string>& api_base, ForeignStop stop) {
    mw_compute::local::LocalExecutor executor(in.data_dir / "jobs", limits_of(in.compute));
    executor.set_artifact_sink(std::make_shared<BlobArtifactSink>(blobs));
    executor.set_daemon_config(in.config_path);
    // The job's command line reads the API address from it; the node's secrets stay out.
    mw_core::Config view;
    view.data_dir = in.data_dir;
    view.api_port = in.api_port;
    view.p2p_port = in.p2p_port;
    view.enable_mdns = false;
    if (auto text = view.to_toml()) executor.set_config_view(std::move(*text));
    executor.add_hidden(in.data_dir);
    executor.add_hidden(in.identity_path);
    executor.hide_wallet_files(in.payments);
    // A user set for jobs is every job's; by default each job has a user of its own.
    if (const mw_core::config::ComputeConfig defaults; in.compute.local_job_uid != defaults.local_job_uid ||
                                                        in.compute.local_job_gid != defaults.local_job_gid)
        executor.set_job_user(in.compute.local_job_uid, in.compute.local_job_gid);
    executor.add_hidden(in.compute.docker_socket);
    if (api_base) executor.set_api_base(*api_base);
    auto run = stoppable(executor.run_job(job, folder, *in.identity), stop);
    co_return co_await std::move(run);
}

// Books a run's outcome, then tells whoever waits for it: the workflows it ends, the payments it
// settles, the tracker of its artifacts, the loop, and a foreign job's submitter.
boost::asio::awaitable<void> book_and_report(api::SharedState state, ComputeJob job,
                                             std::expected<JobResult, mw_core::ContextError> outcome) {
    const bool ran = outcome.has_value();
    std::vector<mw_core::types::ArtifactBlob> artifacts;
    if (outcome) artifacts = outcome->artifact_blobs;
    std::vector<mw_compute::dispatch::CancelEntry> cancelled;
    std::shared_ptr<api::StateFiles> files;
    {
        auto g = co_await state->write();
        cancelled = book_outcome(*g, job, std::move(outcome));
        files = g->files;
    }
    // The credit the run booked is on disk before anything else is told of it.
    co_await api::state_files_written(std::move(files));
    // Runs that this job ends start the workflows waiting for them (the call takes its own locks).
    auto follow = api::fire_workflow_run_triggers(state, job.id);
    co_await std::move(follow);
    // A run that gave a result earns its escrow, whatever its exit code.
    co_await settle_job_payment(state, job.id, ran);
    co_await settle_cancelled_siblings(state, std::move(cancelled));
    co_await announce_result_blobs(state, artifacts);
    {
        auto g = co_await state->write();
        record_runnable(*g, job.submitter);
        // One claim per pass: the next pass looks for more work at once.
        g->wake->wake_for(api::WorkNews::RunEnded);
    }
    // A foreign job's result goes back to its submitter (nothing for a job of this node).
    auto shipped = ship_result_back(state, job.id);
    co_await std::move(shipped);
    // What the submitter did with the escrow paying this worker, once it has the result.
    auto followed = follow_submitter_escrow(state, job.id);
    co_await std::move(followed);
}

// Runs one claimed job to its end and books it.
boost::asio::awaitable<void> run_claimed_job(api::SharedState state, std::shared_ptr<const TickInputs> shared_in,
                                             ComputeJob claimed) {
    const TickInputs& in = *shared_in;
    std::optional<ComputeJob> job(std::move(claimed));
    std::optional<mw_compute::runner::JobRunner> runner;
    if (in.compute.execution_mode == mw_core::config::ExecutionMode::Docker) {
        auto made = docker_runner(state, in);
        runner = co_await std::move(made);
        if (!runner) {
            // The engine went away since the pass looked: the job waits for a later pass.
            auto g = co_await state->write();
            if (auto* j = g->compute_jobs->get_mut(job->id)) j->status = mw_compute::job::status::Pending{};
            co_return;
        }
    }
    const auto own = in.identity->peer_id();

    std::optional<std::filesystem::path> folder;
    std::optional<std::string> api_base;
    mw_lfs::store::SharedBlobStore blobs;
    ForeignStop stop;
    {
        auto g = co_await state->write();
        folder = repo_folder(*g, *job);
        // A job of this node talks to this node's own API, a foreign job to its submitter's.
        if (job->submitter == own)
            api_base = fmt::format("http://127.0.0.1:{}", in.api_port);
        else
            api_base = fetch::peer_http_base(g->peers->known_peers, job->submitter);
        blobs = g->blobs->blob_store;
        if (job->submitter != own) stop = g->foreign_repos->stop_flag(job->id);
    }
    if (stop && stop->load()) {
        // Withdrawn by its submitter between the claim and now: nothing to run or report.
        auto g = co_await state->write();
        g->foreign_repos->run_ended(job->id);
        co_return;
    }
    if (!folder) {
        auto failing = fail_without_repo(state, job->id);
        co_await std::move(failing);
        co_return;
    }

    mw_core::log::info(kDispatchTarget, "worker running job {} for repo {}", job->id, mw_core::sanitize_log(job->repo_name));
    std::expected<JobResult, mw_core::ContextError> outcome;
    if (runner) {
        if (api_base) runner->set_api_base(*api_base);
        // Named first: temporaries inside a co_await expression are not safe with this compiler.
        auto run = stoppable(runner->run_job(*job, *folder, *in.identity), stop);
        outcome = co_await std::move(run);
    } else {
        auto run = run_locally(in, *job, *folder, blobs, api_base, stop);
        outcome = co_await std::move(run);
    }
    const bool withdrawn = stop && stop->load();
    if (stop) {
        auto g = co_await state->write();
        g->foreign_repos->run_ended(job->id);
    }
    if (withdrawn) {
        mw_core::log::info(kDispatchTarget, "job {} stopped: withdrawn by its submitter", job->id);
        co_return;
    }
    if (!outcome)
        mw_core::log::warn(kDispatchTarget, "job {} failed to run: {}", job->id, mw_core::sanitize_log(failure_reason(outcome.error())));

    auto booking = book_and_report(state, std::move(*job), std::move(outcome));
    co_await std::move(booking);
}

}  // namespace

}  // namespace marrowfen::dispatch
