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
#include "node/workflow_start.hpp"
#include "market/compute_jobs.hpp"
#include "services/hosted_repos.hpp"
#include "services/network_view.hpp"
#include "services/peer_book.hpp"
#include "services/repo_work.hpp"
#include "services/loop_wake.hpp"
#include "services/state.hpp"
#include "mw_jobs/dispatch.hpp"
#include "mw_jobs/market_decisions.hpp"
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

using mw_compute::market::kNotConfirmed;
using mw_compute::market::kTakenBefore;
using mw_compute::market::shown_reason;

// Writes the list of taken submissions on the transfer pool, never under the state lock.
Task<void> save_taken(RepoWork& work, TakenSubmissions::Snapshot snapshot) {
    auto save = [snapshot = std::move(snapshot)](const CancelFlag&) { return TakenSubmissions::save(snapshot); };
    auto task = offload(work.transfers(), std::move(save));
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
    dispatch::record_junk(*g, submitter);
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

// A signed message of the market as its type reads it from the JSON body.
template <class Message>
Task<std::expected<Message, Response>> read_message(const Request& req) {
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto parsed = Message::from_json_value(*body);
    if (!parsed) co_return std::unexpected(json_body_mismatch(parsed.error().message));
    co_return std::move(*parsed);
}

}  // namespace

Task<std::optional<Response>> check_remote_submit_job(Request& req) {
    auto parsed = co_await read_message<mw_core::protocol::JobSubmissionMessage>(req);
    co_return refusal_of(std::move(parsed));
}

namespace {

// One submission through the worker's checks, in the order the route takes them. The steps share
// what was read from the state, the job's config, how it is paid and, once fetched, its checkout.
struct SubmissionIntake {
    const SharedState& state;
    const mw_core::protocol::JobSubmissionMessage msg;

    std::optional<std::string> base{};
    fs::path data_dir{};
    mw_core::PeerId own{};
    std::optional<mw_core::Identity> identity{};
    std::optional<std::string> cluster_token{};
    mw_core::config::ComputeConfig compute{};
    std::shared_ptr<RepoWork> work{};
    mw_compute::market::SubmissionFacts facts{};
    const mw_compute::job::JobRequirements needs{.ram_mb = msg.min_ram_mb,
                                                 .disk_mb = msg.min_disk_mb,
                                                 .cpu_cores = msg.min_cpu_cores,
                                                 .gpu = msg.gpu_required,
                                                 .network = msg.network_access};
    std::expected<mw_compute::job::JobConfig, mw_core::ContextError> config{};
    std::string paid_on{};
    std::expected<fs::path, dispatch::JobFetchError> fetched{};
    std::optional<dispatch::WorkerEscrow> escrow{};

    // The facts the admission reads from the state, under one lock.
    Task<void> read_state() {
        auto g = co_await state->read();
        facts.well_formed = msg.verify() && valid_job_id(msg.job_id) && acceptable_repo_name(msg.repo_name) &&
                            acceptable_commit(msg.commit_sha);
        facts.worker_enabled = g->config.compute && g->config.compute->worker_enabled;
        if (facts.well_formed && facts.worker_enabled) {
            compute = *g->config.compute;
            facts.job_known = g->compute_jobs->get(msg.job_id) != nullptr;
            facts.taken_before = g->foreign_repos->taken.contains(msg.submitter, msg.job_id);
            for (const auto* j : g->compute_jobs->list())
                if (j->submitter == msg.submitter && !j->status.finished()) ++facts.submitter_jobs_held;
            facts.submitter_allowed = dispatch::submitter_allowed(*g, msg.submitter);
            facts.credit_allows =
                dispatch::may_serve(*g, msg.submitter, msg.preferred_chain, compute.credit_allowance_secs);
            base = fetch::peer_http_base(g->peers->known_peers, msg.submitter);
            data_dir = g->config.data_dir;
            own = g->identity.peer_id();
            identity = g->identity;
            cluster_token = g->config.cluster_token;
            work = g->repos->work;
        }
    }

    // The admission's answer when it does not let the submission on.
    Task<std::optional<Response>> admit() {
        const auto misses = mw_compute::dispatch::cap_shortfalls(dispatch::capacity_of(compute), needs);
        config = mw_compute::job::JobConfig::from_json(msg.job_config_json);
        facts.own_submission = msg.submitter == own;
        facts.within_capacity = misses.empty();
        facts.config_parses = config.has_value();
        facts.submitter_reachable = base.has_value();
        facts.has_cluster_token = cluster_token && !cluster_token->empty();
        switch (const auto verdict = mw_compute::market::admit_submission(facts); verdict.admission) {
            using A = mw_compute::market::Admission;
            case A::Proceed: break;
            case A::BadRequest: co_return Response::bare(400);
            case A::Junk: co_await mark_junk(state, msg.submitter); co_return Response::bare(400);
            case A::Duplicate: co_return duplicate(msg.job_id);
            case A::OverCapacity:
                mw_core::log::info(kRemoteTarget, "refusing job {}: {}", mw_core::sanitize_log(msg.job_id),
                                   mw_compute::dispatch::describe_shortfalls(misses, own.to_string().substr(0, 8)));
                co_return refuse(verdict.reason);
            case A::Refuse: co_return refuse(verdict.reason);
        }
        co_return std::nullopt;
    }

    // The submitter's confirmation of the offer and how it pays; the refusal when either fails.
    Task<std::optional<Response>> confirm_offer() {
        // The submitter confirms that it offered this job to this worker and still wants it: a copy
        // of the signed submission, sent to another worker, again after a cancel or after a restart,
        // is no offer. Nothing is fetched, booked or counted against the submitter before that.
        auto ask = dispatch::confirm_with_submitter(*base, *cluster_token, *identity, msg.submitter, msg.job_id);
        auto confirmed = co_await std::move(ask);
        if (!confirmed) co_return refuse(std::string(kNotConfirmed) + confirmed.error());
        if (!confirmed->wanted) co_return refuse(std::string(kNotConfirmed) + shown_reason(confirmed->reason));

        // How the submitter pays: on a chain this worker must be paid on too, or on mutual credit, so
        // that both book the job the same way. A submitter that does not say pays on the job's chain
        // when this worker has a backend for it.
        mw_compute::market::SettlementFacts pay;
        if (auto f = confirmed->facts.find(dispatch::fact::kSettlement); f != confirmed->facts.end()) pay.said = f->second;
        pay.job_chain = msg.preferred_chain;
        auto g = co_await state->read();
        if (auto own_chain = dispatch::money_chain(*g, msg.preferred_chain)) pay.job_chain_backend = own_chain->to_string();
        pay.said_chain_backend = pay.said && dispatch::money_chain(*g, *pay.said).has_value();
        pay.credit_serves = g->credit->worker_should_serve(msg.submitter, compute.credit_allowance_secs);
        auto chosen = mw_compute::market::submission_paid_on(pay);
        if (!chosen) co_return refuse(chosen.error());
        paid_on = std::move(*chosen);
        co_return std::nullopt;
    }

    // The submitter's repository at the signed commit, fetched once per job id.
    Task<std::optional<Response>> fetch_checkout(FetchMark& mark) {
        {
            auto g = co_await state->write();
            if (g->compute_jobs->get(msg.job_id) || !g->foreign_repos->begin_fetch(msg.job_id))
                co_return duplicate(msg.job_id);
            if (g->foreign_repos->taken.contains(msg.submitter, msg.job_id)) co_return refuse(kTakenBefore);
            mark.held = true;
        }
        const fs::path dest = data_dir / "jobs" / "repos" / msg.job_id;
        // The worker's disk quota for a job holds from the first byte fetched, not only once it runs.
        dispatch::JobRepoFetchLimits limits;
        limits.disk_quota_mb = compute.max_disk_mb;
        // Kept for later jobs of the same bundle; the start's sweep of jobs/ clears them.
        limits.kept_checkouts = data_dir / "jobs" / "kept-checkouts";
        fetched = co_await dispatch::fetch_job_repo(work->transfers(), *base, msg.submitter.to_string(), msg.repo_name,
                                                    msg.commit_sha, dest, limits, identity);
        if (!fetched) {
            co_await mark.release();
            if (dispatch::submitters_fault(fetched.error().code)) co_await mark_junk(state, msg.submitter);
            co_return refuse("repo fetch failed: " + fetched.error().message);
        }
        co_return std::nullopt;
    }

    // The worker's escrow for a paid job, opened before anything is recorded.
    Task<std::optional<Response>> open_escrow(FetchMark& mark) {
        if (!paid_on.empty()) {
            auto open = dispatch::open_worker_channel(state, msg, own);
            auto opened = co_await std::move(open);
            if (!opened) {
                // Nothing is recorded: the checkout goes, and the submitter may offer the job again.
                co_await mark.release();
                mw_compute::runner::discard_job_folder(*fetched);
                co_return refuse(opened.error());
            }
            escrow = std::move(*opened);
        }
        co_return std::nullopt;
    }

    // Records the job, its checkout and its escrow, and answers the submitter.
    Task<Response> record_and_answer(FetchMark& mark) {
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
            if (escrow) dispatch::record_worker_channel(*g, std::move(*escrow));
            (void)g->foreign_repos->taken.add(msg.submitter, msg.job_id, mw_core::time::UtcTime::now());
            taken = g->foreign_repos->taken.snapshot();
            dispatch::record_submitted(*g, msg.submitter);
        }
        // The worker loop takes the job now rather than at its next tick, while the list of taken
        // submissions is written: the run needs nothing of that file.
        wake->wake_for(WorkNews::ForeignJobTaken);
        auto saving = save_taken(*work, std::move(taken));
        co_await std::move(saving);
        std::optional<std::string> wallet = dispatch::worker_wallet(compute, msg.preferred_chain);
        co_return json_answer(200, json{{"accepted", true},
                                        {"job_id", msg.job_id},
                                        {"payment_details", details ? json(*details) : json(nullptr)},
                                        {"worker_wallet", wallet ? json(*wallet) : json(nullptr)}});
    }
};

}  // namespace

Task<Response> remote_submit_job(Request& req, const SharedState& state) {
    auto parsed = co_await read_message<mw_core::protocol::JobSubmissionMessage>(req);
    if (!parsed) co_return std::move(parsed.error());
    SubmissionIntake intake{.state = state, .msg = std::move(*parsed)};

    co_await intake.read_state();
    if (auto refused = co_await intake.admit()) co_return std::move(*refused);
    if (auto refused = co_await intake.confirm_offer()) co_return std::move(*refused);
    // Two submissions of one id that both passed the duplicate check never fetch into the same
    // folder: the later one answers as a duplicate.
    FetchMark mark(state, intake.msg.job_id, co_await boost::asio::this_coro::executor);
    if (auto refused = co_await intake.fetch_checkout(mark)) co_return std::move(*refused);
    // The escrow stands before the job is recorded, and both are recorded under one lock: a
    // worker pass that found the job without its channel would run it as unpaid.
    if (auto refused = co_await intake.open_escrow(mark)) co_return std::move(*refused);
    co_return co_await intake.record_and_answer(mark);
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
        case S::Refund: co_await dispatch::settle_job_payment_for_worker(state, job_id, false, std::nullopt); break;
        case S::ReleaseAll: co_await dispatch::settle_job_payment_for_worker(state, job_id, true, std::nullopt); break;
        case S::ReleaseWorker: co_await dispatch::settle_job_payment_for_worker(state, job_id, true, after.worker); break;
        case S::RefundPayee: co_await dispatch::refund_channel_for_payee(state, job_id, after.worker); break;
    }
    if (!after.siblings.empty()) co_await dispatch::settle_cancelled_siblings(state, after.siblings);
    for (const auto& [worker, ms] : after.taken) co_await dispatch::record_taken_if_unpaid(state, job_id, worker, ms);
}


// One result booked under the route's write lock: the facts its decision reads, then the
// decision's steps on the job, its results and the workers' trust.
struct ResultBooking {
    WriteGuard& g;
    const mw_core::protocol::JobResultMessage& msg;
    mw_compute::job::ComputeJobStore& jobs = *g->compute_jobs;
    mw_compute::result::JobResultStore& results = *g->job_results;
    mw_compute::worker::WorkerRegistry& workers = g->network->workers;
    const mw_core::PeerId& sender = msg.worker_id;
    mw_compute::market::ResultFacts facts{};
    const ComputeJob* job = nullptr;
    std::string first_result_id{};
    mw_core::PeerId first_worker{};
    mw_core::time::UtcTime since{};  // when the sender was offered the job
    std::optional<JobResult> result{};
    const JobResult* first = nullptr;

    void read_facts() {
        namespace mk = mw_compute::market;
        facts.message_signed = msg.verify();
        job = facts.message_signed ? jobs.get(msg.job_id) : nullptr;
        facts.job_known = job != nullptr;
        // The worker this job is being offered to answered with its result before its acceptance
        // was read: the match is recorded now, as the offer would have.
        if (job) {
            if (auto o = g->offer_rounds.offering.find(msg.job_id);
                o != g->offer_rounds.offering.end() && o->second.worker == sender) {
                const auto sent = o->second.sent;
                g->offer_rounds.offering.erase(o);
                (void)mw_compute::dispatch::record_match(*jobs.get_mut(msg.job_id), sender, sent);
            }
        }
        if (job) {
            if (const auto* m = job->status.get<mw_compute::job::status::Matched>(); m && m->worker == sender) {
                facts.run = mk::ResultRun::First;
                since = m->at;
            } else if (const auto* v = job->status.get<mw_compute::job::status::Verifying>();
                       v && v->second_worker && *v->second_worker == sender) {
                facts.run = mk::ResultRun::Second;
                first_result_id = v->first_result_id;
                first_worker = v->first_worker;
                facts.first_booked_ms = v->first_booked_ms;
                since = v->at;
            }
            facts.verify = job->verify;
            facts.failure_report = msg.result_signature.empty();
        }
        if (facts.run != mk::ResultRun::None && !facts.failure_report) {
            result = rebuilt_result(msg);
            facts.result_signed = result->verify();
            facts.result_id_held = results.get(result->id) != nullptr;
            facts.exit_code = result->exit_code;
            facts.claimed_ms = result->execution_time_ms;
            facts.observed_cap_ms = mw_compute::dispatch::observed_run_ms(*job, since, mw_core::time::UtcTime::now());
            if (facts.run == mk::ResultRun::Second) first = results.get(first_result_id);
            if (first) {
                facts.first_found = true;
                facts.results_agree = mw_compute::result::results_match(*first, *result);
                facts.first_exit_code = first->exit_code;
                facts.first_execution_ms = first->execution_time_ms;
            }
        }
    }

    const mw_core::PeerId& party(mw_compute::market::Party p) const {
        return p == mw_compute::market::Party::Sender ? sender : first_worker;
    }

    // The decision's step on the job and its results.
    void apply_step(const mw_compute::market::ResultOutcome& out, AfterResult& after) {
        namespace mk = mw_compute::market;
        using Step = mk::ResultStep;
        switch (out.step) {
            case Step::Refuse:
            case Step::RejectResult: break;
            case Step::FailReported:
                after.siblings = mw_compute::dispatch::fail_job_fail_fast(jobs, msg.job_id, msg.stderr_tail);
                break;
            case Step::DropSecondWorker:
                if (auto* v = jobs.get_mut(msg.job_id)->status.get<mw_compute::job::status::Verifying>())
                    v->second_worker.reset();
                break;
            case Step::ConfirmedFailed:
                after.siblings = mw_compute::dispatch::fail_job_fail_fast(
                    jobs, msg.job_id, fmt::format("exit code {}", first->exit_code));
                break;
            case Step::ConfirmedCompleted: mw_compute::dispatch::complete_job(jobs, results, *first); break;
            case Step::Disputed: jobs.get_mut(msg.job_id)->status = mw_compute::job::status::Disputed{}; break;
            case Step::StartVerification: {
                const std::string id = result->id;
                results.add(std::move(*result));
                jobs.get_mut(msg.job_id)->status = mw_compute::job::status::Verifying{
                    .first_result_id = id,
                    .first_worker = sender,
                    .at = mw_core::time::UtcTime::now(),
                    .second_worker = {},
                    .first_booked_ms = out.booked_ms};
                // The second run is the submitter loop's to arrange, at once.
                g->wake->wake_for(WorkNews::SecondRunWanted);
                break;
            }
            case Step::Failed:
                results.add(std::move(*result));
                after.siblings =
                    mw_compute::dispatch::fail_job_fail_fast(jobs, msg.job_id, fmt::format("exit code {}", facts.exit_code));
                break;
            case Step::Completed: mw_compute::dispatch::complete_job(jobs, results, std::move(*result)); break;
        }
        if (out.unblock) mw_compute::dispatch::unblock_ready_jobs(jobs, results);
    }

    // The workers' trust marks the decision sets, saved at once.
    void mark_trust(const mw_compute::market::ResultOutcome& out) {
        namespace mk = mw_compute::market;
        for (const auto& t : out.trust) {
            switch (t.mark) {
                case mk::Trust::Success: workers.record_success(party(t.who)); break;
                case mk::Trust::Failure: workers.record_failure(party(t.who)); break;
                case mk::Trust::Dispute: workers.record_dispute(party(t.who)); break;
            }
        }
        if (!out.trust.empty()) persist_trust(*g);
    }

    // What is left for after the lock: the compute taken, the settlement and the triggers.
    void leave_after(const mw_compute::market::ResultOutcome& out, AfterResult& after) const {
        namespace mk = mw_compute::market;
        for (const auto& b : out.taken) after.taken.emplace_back(party(b.who), b.ms);
        using S = AfterResult::Settle;
        switch (out.settle) {
            case mk::Settle::None: after.settle = S::None; break;
            case mk::Settle::Refund: after.settle = S::Refund; break;
            case mk::Settle::ReleaseAll: after.settle = S::ReleaseAll; break;
            case mk::Settle::ReleaseSender: after.settle = S::ReleaseWorker; break;
            case mk::Settle::RefundSender: after.settle = S::RefundPayee; break;
        }
        after.worker = sender;
        after.triggers = out.triggers;
    }
};

}  // namespace

Task<std::optional<Response>> check_remote_job_result(Request& req) {
    auto parsed = co_await read_message<mw_core::protocol::JobResultMessage>(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> remote_job_result(Request& req, const SharedState& state) {
    auto parsed = co_await read_message<mw_core::protocol::JobResultMessage>(req);
    if (!parsed) co_return std::move(parsed.error());
    const auto msg = std::move(*parsed);

    AfterResult after;
    {
        namespace mk = mw_compute::market;
        auto g = co_await state->write();
        ResultBooking booking{.g = g, .msg = msg};
        booking.read_facts();
        const auto& facts = booking.facts;

        const mk::ResultOutcome out = mk::decide_result(facts);
        if (out.step == mk::ResultStep::Refuse) {
            if (out.status != 200) co_return Response::bare(out.status);
            co_return json_answer(200, json{{"ok", false}, {"reason", out.reason}});
        }
        if (out.run_time_disputed)
            mw_core::log::warn(kRemoteTarget,
                               "disputed run time of job {}: worker {} claims {} ms, {} ms seen; {} ms booked",
                               booking.job->id, booking.sender.to_string(), facts.claimed_ms, facts.observed_cap_ms,
                               out.booked_ms);
        booking.apply_step(out, after);
        booking.mark_trust(out);
        if (out.step == mk::ResultStep::RejectResult)
            co_return json_answer(200, json{{"ok", false}, {"reason", out.reason}});
        booking.leave_after(out, after);
    }
    {
        // A worker is free again: waiting jobs are offered now rather than at the next tick, and
        // dependants the result released may run here at once.
        auto g = co_await state->read();
        g->wake->wake_for(WorkNews::ResultBooked);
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

Task<std::optional<Response>> check_remote_cancel_job(Request& req) {
    auto parsed = co_await read_message<mw_core::protocol::JobCancelMessage>(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> remote_cancel_job(Request& req, const SharedState& state) {
    auto parsed = co_await read_message<mw_core::protocol::JobCancelMessage>(req);
    if (!parsed) co_return std::move(parsed.error());
    const auto msg = std::move(*parsed);
    std::shared_ptr<RepoWork> work;
    {
        auto g = co_await state->read();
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
    co_await dispatch::settle_job_payment_for_worker(state, msg.job_id, false, std::nullopt);
    co_await dispatch::drop_foreign_job(state, msg.job_id);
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

Task<std::optional<Response>> check_remote_confirm_match(Request& req) {
    auto parsed = co_await read_message<mw_core::protocol::MatchQuery>(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> remote_confirm_match(Request& req, const SharedState& state) {
    auto parsed = co_await read_message<mw_core::protocol::MatchQuery>(req);
    if (!parsed) co_return std::move(parsed.error());
    const auto query = std::move(*parsed);
    auto g = co_await state->read();
    if (!job_id_chars(query.job_id) || !mw_core::protocol::MatchQuery::valid_nonce(query.nonce))
        co_return Response::bare(400);
    const auto answer = dispatch::confirm_match(*g, query);
    co_return json_answer(200, answer.to_json_value());
}

}  // namespace marrowfen::api
