// The compute routes between daemons: a worker takes or refuses a job another node offers it
// (fetching the submitter's repository at the signed commit), a submitter takes a worker's signed
// result, and a worker drops a job its submitter withdraws. Every answer with a body is 200, so
// the other node reads refusals from the body.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "fetch/peer_client.hpp"
#include "http/auth.hpp"
#include "market/foreign_jobs.hpp"
#include "market/market.hpp"
#include "market/market_pay.hpp"
#include "market/settlement.hpp"
#include "market/worker_loop.hpp"
#include "market/payments.hpp"
#include "routes/handlers.hpp"
#include "routes/workflows.hpp"
#include "market/compute_jobs.hpp"
#include "services/hosted_repos.hpp"
#include "services/network_view.hpp"
#include "services/peer_book.hpp"
#include "services/repo_work.hpp"
#include "services/state.hpp"
#include "mw_jobs/dispatch.hpp"
#include "mw_pay/chain.hpp"
#include "mw_runner/job_folder.hpp"
#include "mw_core/log.hpp"
#include "mw_core/match_confirm.hpp"
#include "mw_core/protocol.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_transport/text.hpp"
#include "mw_workflow/permissions.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {

namespace {

namespace fs = std::filesystem;
using mw_compute::job::ComputeJob;
using mw_compute::result::JobResult;
using nlohmann::json;

constexpr std::string_view kRemoteTarget = "marrowfen::api";
constexpr size_t kMaxJobIdBytes = 128;
constexpr size_t kMinCommitChars = 4;
constexpr size_t kSubmitterQuota = 32;
constexpr size_t kMaxCancelReasonBytes = 280;

// 1 to 128 of [A-Za-z0-9_-].
bool job_id_chars(std::string_view id) {
    if (id.empty() || id.size() > kMaxJobIdBytes) return false;
    return std::ranges::all_of(id, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool valid_job_id(std::string_view id) {
    // The worker's job folders live beside the checkouts' folder "repos": a job of that name would
    // run, and be cleaned up, on top of every checkout.
    return job_id_chars(id) && id != "repos";
}

// No "/", no "..", no white space or control character; empty passes.
bool acceptable_repo_name(std::string_view name) {
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) return false;
    const auto cps = mw_transport::text::code_points(name);
    return cps && std::ranges::none_of(*cps, [](const auto& c) {
        return mw_transport::text::is_white_space(c.cp) || mw_transport::text::is_control(c.cp);
    });
}

bool acceptable_commit(std::string_view commit) {
    if (commit.size() < kMinCommitChars) return false;
    for (unsigned char c : commit)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

constexpr std::string_view kTakenBefore = "job already taken by this worker";
constexpr std::string_view kNotConfirmed = "submitter did not confirm the match: ";
// The submitter's own reason is shown to the caller, bounded.
constexpr size_t kMaxShownReason = 200;

std::string shown_reason(std::string_view reason) {
    std::string r = mw_core::sanitize_log(reason.substr(0, kMaxShownReason));
    return r.empty() ? std::string("not wanted") : r;
}

// Writes the list of taken submissions on the exchange pool, never under the state lock.
Task<void> save_taken(RepoWork& work, TakenSubmissions::Snapshot snapshot) {
    auto save = [snapshot = std::move(snapshot)](const repos::CancelFlag&) { return TakenSubmissions::save(snapshot); };
    auto task = repos::offload(work.exchange(), std::move(save));
    auto saved = co_await std::move(task);
    if (!saved) mw_core::log::warn(kRemoteTarget, "taken submissions not saved: {}", saved.error());
}

Response refuse(std::string_view reason) { return json_answer(200, json{{"accepted", false}, {"reason", reason}}); }

Response duplicate(std::string_view id) {
    return json_answer(200, json{{"accepted", true}, {"job_id", id}, {"note", "duplicate"}});
}

// Marks the submitter as one that sent something unusable, saved at once.
Task<void> mark_junk(const SharedState& state, const mw_core::PeerId& submitter) {
    auto g = co_await state->write();
    market::record_junk(*g, submitter);
}

// The job's permission set: a job token that the submitting node minted and signed, else none.
mw_compute::permissions::Permissions permissions_of(const mw_compute::job::JobConfig& config,
                                                    const mw_core::PeerId& submitter) {
    const auto& token = config.job_token;
    if (token.size() < 4 || !token.starts_with(mw_compute::permissions::kJobTokenPrefix)) return {};
    const auto now = static_cast<uint64_t>(mw_core::time::UtcTime::now().secs);
    auto claims = mw_compute::permissions::verify_job_token(token, submitter, now);
    if (!claims) return {};
    return claims->permissions;
}

Task<void> end_fetch(SharedState state, std::string id) {
    auto g = co_await state->write();
    g->foreign_repos->end_fetch(id);
}

// Clears the in-progress mark of a submission on every way out of the route, a request cut by
// the server's time-out included.
struct FetchMark {
    SharedState state;
    std::string id;
    boost::asio::any_io_executor ex;
    bool held = false;
    FetchMark(SharedState s, std::string i, boost::asio::any_io_executor e)
        : state(std::move(s)), id(std::move(i)), ex(std::move(e)) {}
    FetchMark(const FetchMark&) = delete;
    FetchMark& operator=(const FetchMark&) = delete;
    ~FetchMark() {
        if (held) boost::asio::co_spawn(ex, end_fetch(state, id), boost::asio::detached);
    }
    Task<void> release() {
        if (!held) co_return;
        held = false;
        co_await end_fetch(state, id);
    }
};

}  // namespace

Task<Response> remote_submit_job(Request& req, const SharedState& state) {
    auto body = co_await json_body(req);
    if (!body) co_return std::move(body.error());
    auto parsed = mw_core::protocol::JobSubmissionMessage::from_json_value(*body);
    if (!parsed) co_return json_body_mismatch(parsed.error().message);
    const auto msg = std::move(*parsed);

    std::optional<std::string> base;
    fs::path data_dir;
    mw_core::PeerId own;
    std::optional<mw_core::Identity> identity;
    std::optional<std::string> cluster_token;
    mw_core::config::ComputeConfig compute;
    std::shared_ptr<RepoWork> work;
    {
        auto g = co_await state->read();
        if (auto a = check_auth(req, g->api_token, g->config.cluster_token); !a) co_return Response::bare(a.error());
        if (!msg.verify() || !valid_job_id(msg.job_id) || !acceptable_repo_name(msg.repo_name) ||
            !acceptable_commit(msg.commit_sha))
            co_return Response::bare(400);
        if (!g->config.compute || !g->config.compute->worker_enabled) co_return refuse("worker not enabled");
        compute = *g->config.compute;
        if (g->compute_jobs->get(msg.job_id)) co_return duplicate(msg.job_id);
        // Taken once already, its job since gone (a restart, pruning): a copy sent again.
        if (g->foreign_repos->taken.contains(msg.submitter, msg.job_id)) co_return refuse(kTakenBefore);
        size_t held = 0;
        for (const auto* j : g->compute_jobs->list())
            if (j->submitter == msg.submitter && !j->status.finished()) ++held;
        if (held >= kSubmitterQuota) co_return refuse("submitter job quota exceeded");
        if (!market::submitter_allowed(*g, msg.submitter)) co_return refuse("submitter validity too low");
        if (!market::may_serve(*g, msg.submitter, msg.preferred_chain, compute.credit_allowance_secs))
            co_return refuse("mutual credit exhausted: run a worker to earn credit");
        base = fetch::peer_http_base(g->peers->known_peers, msg.submitter);
        data_dir = g->config.data_dir;
        own = g->identity.peer_id();
        identity = g->identity;
        cluster_token = g->config.cluster_token;
        work = g->repos->work;
    }
    if (msg.submitter == own) co_return refuse("cannot execute own job remotely");
    const mw_compute::job::JobRequirements needs{.ram_mb = msg.min_ram_mb,
                                                 .disk_mb = msg.min_disk_mb,
                                                 .cpu_cores = msg.min_cpu_cores,
                                                 .gpu = msg.gpu_required,
                                                 .network = msg.network_access};
    if (const auto misses = mw_compute::dispatch::cap_shortfalls(market::capacity_of(compute), needs);
        !misses.empty()) {
        mw_core::log::info(kRemoteTarget, "refusing job {}: {}", mw_core::sanitize_log(msg.job_id),
                           mw_compute::dispatch::describe_shortfalls(misses, own.to_string().substr(0, 8)));
        co_return refuse("requirements exceed worker capacity");
    }
    auto config = mw_compute::job::JobConfig::from_json(msg.job_config_json);
    if (!config) {
        co_await mark_junk(state, msg.submitter);
        co_return Response::bare(400);
    }
    if (!base) co_return refuse("submitter unreachable");

    // The submitter confirms that it offered this job to this worker and still wants it: a copy
    // of the signed submission, sent to another worker, again after a cancel or after a restart,
    // is no offer. Nothing is fetched, booked or counted against the submitter before that.
    if (!cluster_token || cluster_token->empty()) co_return refuse(std::string(kNotConfirmed) + "no cluster token");
    auto ask = market::confirm_with_submitter(*base, *cluster_token, *identity, msg.submitter, msg.job_id);
    auto confirmed = co_await std::move(ask);
    if (!confirmed) co_return refuse(std::string(kNotConfirmed) + confirmed.error());
    if (!confirmed->wanted) co_return refuse(std::string(kNotConfirmed) + shown_reason(confirmed->reason));

    // How the submitter pays: on a chain this worker must be paid on too, or on mutual credit, so
    // that both book the job the same way. A submitter that does not say pays on the job's chain
    // when this worker has a backend for it.
    std::string paid_on;
    {
        std::optional<std::string> said;
        if (auto f = confirmed->facts.find(market::fact::kSettlement); f != confirmed->facts.end()) said = f->second;
        auto g = co_await state->read();
        if (!said) {
            if (auto own_chain = market::money_chain(*g, msg.preferred_chain)) paid_on = own_chain->to_string();
        } else if (*said != market::kCreditSettlement) {
            auto chain = mw_compute::payment::ChainType::from_str(*said);
            auto named = mw_compute::payment::ChainType::from_str(msg.preferred_chain);
            if (!chain || !named || *chain != *named)
                co_return refuse("submitter pays on " + shown_reason(*said) + ", not on the job's chain");
            if (!market::money_chain(*g, *said))
                co_return refuse(fmt::format("no {} payment backend on this worker", chain->to_string()));
            paid_on = chain->to_string();
        }
        if (paid_on.empty() && !g->credit->worker_should_serve(msg.submitter, compute.credit_allowance_secs))
            co_return refuse("mutual credit exhausted: run a worker to earn credit");
    }

    // Two submissions of one id that both passed the duplicate check never fetch into the same
    // folder: the later one answers as a duplicate.
    FetchMark mark(state, msg.job_id, co_await boost::asio::this_coro::executor);
    {
        auto g = co_await state->write();
        if (g->compute_jobs->get(msg.job_id) || !g->foreign_repos->begin_fetch(msg.job_id))
            co_return duplicate(msg.job_id);
        if (g->foreign_repos->taken.contains(msg.submitter, msg.job_id)) co_return refuse(kTakenBefore);
        mark.held = true;
    }
    const fs::path dest = data_dir / "jobs" / "repos" / msg.job_id;
    // The worker's disk quota for a job holds from the first byte fetched, not only once it runs.
    market::JobRepoFetchLimits limits;
    limits.disk_quota_mb = compute.max_disk_mb;
    auto fetched = co_await market::fetch_job_repo(work->exchange(), *base, msg.submitter.to_string(), msg.repo_name,
                                                     msg.commit_sha, dest, limits, identity);
    if (!fetched) {
        co_await mark.release();
        if (market::submitters_fault(fetched.error().code)) co_await mark_junk(state, msg.submitter);
        co_return refuse("repo fetch failed: " + fetched.error().message);
    }

    // The escrow stands before the job is recorded, and both are recorded under one lock: a
    // worker pass that found the job without its channel would run it as unpaid.
    std::optional<market::WorkerEscrow> escrow;
    if (!paid_on.empty()) {
        auto open = market::open_worker_channel(state, msg, own);
        auto opened = co_await std::move(open);
        if (!opened) {
            // Nothing is recorded: the checkout goes, and the submitter may offer the job again.
            co_await mark.release();
            mw_compute::runner::discard_job_folder(*fetched);
            co_return refuse(opened.error());
        }
        escrow = std::move(*opened);
    }
    std::optional<std::string> details;
    if (escrow) details = escrow->escrow.payment_details;

    std::shared_ptr<const LoopWake> wake;
    TakenSubmissions::Snapshot taken;
    {
        auto g = co_await state->write();
        wake = g->wake;
        g->foreign_repos->end_fetch(msg.job_id);
        mark.held = false;
        ComputeJob job;
        job.id = msg.job_id;
        job.submitter = msg.submitter;
        job.repo_owner = msg.repo_owner;
        job.repo_name = msg.repo_name;
        job.commit_sha = msg.commit_sha;
        job.created_at = mw_core::time::UtcTime::now();
        job.permissions = permissions_of(*config, msg.submitter);
        job.config = std::move(*config);
        job.requirements = needs;
        job.max_payment_sats = msg.max_payment_sats;
        job.preferred_chain = msg.preferred_chain;
        job.signature = msg.signature;
        job.status = mw_compute::job::status::Pending{};
        g->compute_jobs->add(std::move(job));
        g->foreign_repos->insert(msg.job_id, ForeignRepo{*fetched, msg.submitter, paid_on});
        if (escrow) market::record_worker_channel(*g, std::move(*escrow));
        (void)g->foreign_repos->taken.add(msg.submitter, msg.job_id, mw_core::time::UtcTime::now());
        taken = g->foreign_repos->taken.snapshot();
        market::record_submitted(*g, msg.submitter);
    }
    // The worker loop takes the job now rather than at its next tick, while the list of taken
    // submissions is written: the run needs nothing of that file.
    wake->wake_worker();
    auto saving = save_taken(*work, std::move(taken));
    co_await std::move(saving);
    std::optional<std::string> wallet = market::worker_wallet(compute, msg.preferred_chain);
    co_return json_answer(200, json{{"accepted", true},
                                    {"job_id", msg.job_id},
                                    {"payment_details", details ? json(*details) : json(nullptr)},
                                    {"worker_wallet", wallet ? json(*wallet) : json(nullptr)}});
}

namespace {

JobResult rebuilt_result(const mw_core::protocol::JobResultMessage& m) {
    JobResult r;
    r.id = m.result_id;
    r.job_id = m.job_id;
    r.worker_id = m.worker_id;
    r.exit_code = m.exit_code;
    r.stdout_hash = m.stdout_hash;
    r.stderr_hash = m.stderr_hash;
    r.stdout_tail = m.stdout_tail;
    r.stderr_tail = m.stderr_tail;
    r.artifacts = m.artifact_hashes;
    r.artifact_blobs = m.artifact_blobs;
    r.execution_time_ms = m.execution_time_ms;
    r.outputs = m.outputs;
    r.summary_md = m.summary_md;
    r.peak_cpu_percent = m.peak_cpu_percent;
    r.peak_ram_mb = m.peak_ram_mb;
    r.disk_used_mb = m.disk_used_mb;
    r.created_at = mw_core::time::UtcTime::now();
    r.signature = m.result_signature;
    return r;
}

// The run time booked for a worker's result: its claim, at most what this node saw pass since the
// offer and the job's own limit. A claim beyond that is a dispute: logged, and the cap booked, so
// that no worker can run up a submitter's debt with one result.
uint64_t booked_run_ms(const ComputeJob& job, const mw_core::PeerId& worker, mw_core::time::UtcTime since,
                       uint64_t claimed_ms) {
    const uint64_t cap = mw_compute::dispatch::observed_run_ms(job, since, mw_core::time::UtcTime::now());
    if (claimed_ms <= cap) return claimed_ms;
    mw_core::log::warn(kRemoteTarget, "disputed run time of job {}: worker {} claims {} ms, {} ms seen; {} ms booked",
                       job.id, worker.to_string(), claimed_ms, cap, cap);
    return cap;
}

// What the result route leaves for after the lock: settlement and credit booking.
struct AfterResult {
    enum class Settle { None, Refund, ReleaseAll, ReleaseWorker, RefundPayee } settle = Settle::None;
    mw_core::PeerId worker;  // ReleaseWorker and RefundPayee
    std::vector<mw_compute::dispatch::CancelEntry> siblings;
    // (worker, milliseconds) booked as compute taken unless paid.
    std::vector<std::pair<mw_core::PeerId, uint64_t>> taken;
    bool triggers = false;
};

// Settles, cancels siblings and books credit once the answer has gone: none of it may hold the
// request past its time-out.
Task<void> finish_result(SharedState state, std::string job_id, AfterResult after) {
    using S = AfterResult::Settle;
    switch (after.settle) {
        case S::None: break;
        case S::Refund: co_await market::settle_job_payment_for_worker(state, job_id, false, std::nullopt); break;
        case S::ReleaseAll: co_await market::settle_job_payment_for_worker(state, job_id, true, std::nullopt); break;
        case S::ReleaseWorker: co_await market::settle_job_payment_for_worker(state, job_id, true, after.worker); break;
        case S::RefundPayee: co_await market::refund_channel_for_payee(state, job_id, after.worker); break;
    }
    if (!after.siblings.empty()) co_await market::settle_cancelled_siblings(state, after.siblings);
    for (const auto& [worker, ms] : after.taken) co_await market::record_taken_if_unpaid(state, job_id, worker, ms);
}

}  // namespace

Task<Response> remote_job_result(Request& req, const SharedState& state) {
    auto body = co_await json_body(req);
    if (!body) co_return std::move(body.error());
    auto parsed = mw_core::protocol::JobResultMessage::from_json_value(*body);
    if (!parsed) co_return json_body_mismatch(parsed.error().message);
    const auto msg = std::move(*parsed);

    AfterResult after;
    {
        auto g = co_await state->write();
        if (auto a = check_auth(req, g->api_token, g->config.cluster_token); !a) co_return Response::bare(a.error());
        if (!msg.verify()) co_return Response::bare(400);
        auto& jobs = *g->compute_jobs;
        auto& results = *g->job_results;
        auto& workers = g->network->workers;
        const auto* job = jobs.get(msg.job_id);
        if (!job) co_return Response::bare(404);
        const auto& sender = msg.worker_id;
        // The worker this job is being offered to answered with its result before its acceptance
        // was read: the match is recorded now, as the offer would have.
        if (auto o = g->offer_rounds.offering.find(msg.job_id);
            o != g->offer_rounds.offering.end() && o->second.worker == sender) {
            const auto sent = o->second.sent;
            g->offer_rounds.offering.erase(o);
            (void)mw_compute::dispatch::record_match(*jobs.get_mut(msg.job_id), sender, sent);
        }
        bool second = false;
        std::string first_result_id;
        mw_core::PeerId first_worker;
        uint64_t first_booked_ms = 0;
        mw_core::time::UtcTime since;  // when the sender was offered the job
        if (const auto* m = job->status.get<mw_compute::job::status::Matched>(); m && m->worker == sender) {
            since = m->at;
        } else if (const auto* v = job->status.get<mw_compute::job::status::Verifying>();
                   v && v->second_worker && *v->second_worker == sender) {
            second = true;
            first_result_id = v->first_result_id;
            first_worker = v->first_worker;
            first_booked_ms = v->first_booked_ms;
            since = v->at;
        } else {
            co_return json_answer(200, json{{"ok", false}, {"reason", "job not matched to this worker"}});
        }
        const bool verify = job->verify;

        if (msg.result_signature.empty()) {
            // A failure report: the worker could not run the job.
            workers.record_failure(sender);
            if (!second) {
                after.siblings = mw_compute::dispatch::fail_job_fail_fast(jobs, msg.job_id, msg.stderr_tail);
                mw_compute::dispatch::unblock_ready_jobs(jobs, results);
                after.settle = AfterResult::Settle::Refund;
            } else {
                if (auto* v = jobs.get_mut(msg.job_id)->status.get<mw_compute::job::status::Verifying>())
                    v->second_worker.reset();
                after.settle = AfterResult::Settle::RefundPayee;
                after.worker = sender;
            }
            persist_trust(*g);
        } else {
            JobResult result = rebuilt_result(msg);
            // A result id this node already holds would stand in for another run's result.
            if (!result.verify() || results.get(result.id)) {
                workers.record_dispute(sender);
                persist_trust(*g);
                co_return json_answer(200, json{{"ok", false}, {"reason", "result signature invalid"}});
            }
            const uint64_t booked = booked_run_ms(*job, sender, since, result.execution_time_ms);
            if (second) {
                const auto* first = results.get(first_result_id);
                if (first && mw_compute::result::results_match(*first, result)) {
                    if (first->exit_code != 0)
                        after.siblings = mw_compute::dispatch::fail_job_fail_fast(
                            jobs, msg.job_id, fmt::format("exit code {}", first->exit_code));
                    else
                        mw_compute::dispatch::complete_job(jobs, results, *first);
                    after.taken = {{first_worker, std::min(first_booked_ms, first->execution_time_ms)}, {sender, booked}};
                    mw_compute::dispatch::unblock_ready_jobs(jobs, results);
                    workers.record_success(first_worker);
                    workers.record_success(sender);
                    after.settle = AfterResult::Settle::ReleaseAll;
                } else {
                    jobs.get_mut(msg.job_id)->status = mw_compute::job::status::Disputed{};
                    mw_compute::dispatch::unblock_ready_jobs(jobs, results);
                    workers.record_failure(first_worker);
                    workers.record_failure(sender);
                    after.settle = AfterResult::Settle::Refund;
                }
                after.triggers = true;
            } else if (verify) {
                const std::string id = result.id;
                results.add(std::move(result));
                jobs.get_mut(msg.job_id)->status = mw_compute::job::status::Verifying{
                    .first_result_id = id,
                    .first_worker = sender,
                    .at = mw_core::time::UtcTime::now(),
                    .second_worker = {},
                    .first_booked_ms = booked};
                // The second run is the submitter loop's to arrange, at once.
                g->wake->wake_submitter();
            } else {
                after.taken.emplace_back(sender, booked);
                if (result.exit_code != 0) {
                    const int32_t code = result.exit_code;
                    results.add(std::move(result));
                    after.siblings =
                        mw_compute::dispatch::fail_job_fail_fast(jobs, msg.job_id, fmt::format("exit code {}", code));
                } else {
                    mw_compute::dispatch::complete_job(jobs, results, std::move(result));
                }
                mw_compute::dispatch::unblock_ready_jobs(jobs, results);
                workers.record_success(sender);
                after.settle = AfterResult::Settle::ReleaseWorker;
                after.worker = sender;
                after.triggers = true;
            }
            if (after.triggers) persist_trust(*g);
        }
    }
    {
        // A worker is free again: waiting jobs are offered now rather than at the next tick.
        auto g = co_await state->read();
        g->wake->wake_submitter();
    }
    if (after.triggers) {
        auto follow = fire_workflow_run_triggers(state, msg.job_id);
        co_await std::move(follow);
    }
    if (after.settle != AfterResult::Settle::None || !after.siblings.empty() || !after.taken.empty()) {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(ex, finish_result(state, msg.job_id, std::move(after)), boost::asio::detached);
    }
    co_return json_answer(200, json{{"ok", true}});
}

Task<Response> remote_cancel_job(Request& req, const SharedState& state) {
    auto body = co_await json_body(req);
    if (!body) co_return std::move(body.error());
    auto parsed = mw_core::protocol::JobCancelMessage::from_json_value(*body);
    if (!parsed) co_return json_body_mismatch(parsed.error().message);
    const auto msg = std::move(*parsed);
    std::shared_ptr<RepoWork> work;
    {
        auto g = co_await state->read();
        if (auto a = check_auth(req, g->api_token, g->config.cluster_token); !a) co_return Response::bare(a.error());
        if (!msg.verify() || !job_id_chars(msg.job_id)) co_return Response::bare(400);
        if (msg.reason.size() > kMaxCancelReasonBytes) co_return Response::bare(400);
        // Only a job held here is withdrawn. A signed cancel carries no time: one for a job this
        // worker no longer holds (gone in a restart, pruned) may be a copy sent again, and must
        // not clear the record that keeps a copy of its submission from running again.
        const auto* job = g->compute_jobs->get(msg.job_id);
        if (!job) co_return Response::bare(404);
        if (job->submitter != msg.submitter)
            co_return json_answer(200, json{{"cancelled", false}, {"reason", "not job submitter"}});
        if (job->status.finished())
            co_return json_answer(200, json{{"cancelled", true}, {"note", "already terminal"}});
        work = g->repos->work;
    }
    co_await market::settle_job_payment_for_worker(state, msg.job_id, false, std::nullopt);
    co_await market::drop_foreign_job(state, msg.job_id);
    // A withdrawn job may come back here (its submitter offers it again once requeued): it is no
    // copy of a submission taken before, and its submitter confirms any new offer of it.
    TakenSubmissions::Snapshot taken;
    bool forgot = false;
    {
        auto g = co_await state->write();
        forgot = g->foreign_repos->taken.forget(msg.submitter, msg.job_id);
        if (forgot) taken = g->foreign_repos->taken.snapshot();
    }
    if (forgot) {
        auto saving = save_taken(*work, std::move(taken));
        co_await std::move(saving);
    }
    mw_core::log::info(kRemoteTarget, "cancelled foreign job {} at submitter request", msg.job_id);
    co_return json_answer(200, json{{"cancelled", true}});
}

Task<Response> remote_confirm_match(Request& req, const SharedState& state) {
    auto body = co_await json_body(req);
    if (!body) co_return std::move(body.error());
    auto parsed = mw_core::protocol::MatchQuery::from_json_value(*body);
    if (!parsed) co_return json_body_mismatch(parsed.error().message);
    const auto query = std::move(*parsed);
    auto g = co_await state->read();
    if (auto a = check_auth(req, g->api_token, g->config.cluster_token); !a) co_return Response::bare(a.error());
    if (!job_id_chars(query.job_id) || !mw_core::protocol::MatchQuery::valid_nonce(query.nonce))
        co_return Response::bare(400);
    const auto answer = market::confirm_match(*g, query);
    co_return json_answer(200, answer.to_json_value());
}

}  // namespace marrowfen::api
