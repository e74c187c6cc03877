// The submitter loop: offers waiting jobs to workers, requeues matches that never report, and
// signs and sends cancel notices.
#include "market/market.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "fetch/peer_client.hpp"
#include "market/market_pay.hpp"
#include "market/settlement.hpp"
#include "market/payments.hpp"
#include "market/compute_jobs.hpp"
#include "services/network_view.hpp"
#include "services/peer_book.hpp"
#include "services/loop_wake.hpp"
#include "services/state.hpp"
#include "mw_jobs/dispatch.hpp"
#include "mw_jobs/worker.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"
#include "mw_core/pow.hpp"
#include "mw_core/sanitize.hpp"

namespace marrowfen::dispatch {

namespace {

constexpr std::string_view kMarketTarget = "marrowfen::dispatch";
constexpr std::chrono::seconds kCancelTimeout{15};
constexpr std::chrono::seconds kSubmitTimeout{60};

using mw_compute::job::ComputeJob;
using mw_core::PeerId;

// The parts of "http://host:port" a request needs; peer_http_base gives only that form.
std::optional<fetch::PeerRequest> post_to(const std::string& base, std::string target, std::string body,
                                          const std::string& token, const mw_core::Identity& identity) {
    auto url = fetch::split_http_url(base);
    if (!url) return std::nullopt;
    fetch::PeerRequest req;
    req.method = api::Method::Post;
    req.host = url->host;
    req.port = url->port;
    req.target = std::move(target);
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Authorization", "Bearer " + token});
    req.body = std::move(body);
    fetch::sign_peer_request(req, identity);
    return req;
}

mw_core::protocol::JobCancelMessage cancel_message(const mw_core::Identity& id, const CancelNotice& n) {
    mw_core::protocol::JobCancelMessage m;
    m.job_id = n.job_id;
    m.submitter = id.peer_id();
    m.reason = n.reason;
    m.sign(id);
    return m;
}

api::Task<bool> post_job_cancel(const fetch::PeerClient& client, const std::string& base, const std::string& token,
                                const mw_core::Identity& identity, const mw_core::protocol::JobCancelMessage& m) {
    auto req = post_to(base, "/api/compute/remote/cancel", m.to_json(), token, identity);
    if (!req) co_return false;
    req->discard_error_body = true;
    auto answer = co_await client.send(std::move(*req));
    if (!answer) {
        mw_core::log::warn(kMarketTarget, "cancel for job {} to {} failed: {}", m.job_id, mw_core::sanitize_log(base),
                           mw_core::sanitize_log(answer.error()));
        co_return false;
    }
    co_return answer->ok();
}

struct Contact {
    std::string token;
    mw_core::Identity identity;
    std::vector<std::string> known_peers;
};

api::Task<std::optional<Contact>> contact_of(const api::SharedState& state) {
    auto g = co_await state->read();
    if (!g->config.cluster_token || g->config.cluster_token->empty()) co_return std::nullopt;
    co_return Contact{*g->config.cluster_token, g->identity, g->peers->known_peers};
}

mw_core::protocol::JobSubmissionMessage submission_of(const ComputeJob& job, const mw_core::Identity& id) {
    mw_core::protocol::JobSubmissionMessage m;
    m.job_id = job.id;
    m.submitter = id.peer_id();
    m.repo_owner = job.repo_owner;
    m.repo_name = job.repo_name;
    m.commit_sha = job.commit_sha;
    // The worker builds the script without the job's matrix and inputs: it gets them as literals.
    m.job_config_json = mw_compute::dispatch::settled_config(job).to_json();
    m.min_cpu_cores = job.requirements.cpu_cores;
    m.min_ram_mb = job.requirements.ram_mb;
    m.min_disk_mb = job.requirements.disk_mb;
    m.gpu_required = job.requirements.gpu;
    m.network_access = job.requirements.network;
    m.max_payment_sats = job.max_payment_sats;
    m.preferred_chain = job.preferred_chain;
    m.sign(id);
    return m;
}

std::optional<std::string> text_key(const mw_core::json::Json& reply, const char* key) {
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A worker that may take the job, with what it offers and what it holds of this node's work.
struct Candidate {
    PeerId id;
    uint32_t slots = 0;  // the offer's max_concurrent_jobs
    uint64_t held = 0;
};

// Counts the jobs of this node each candidate holds: matched to it, its verification run awaited,
// or being offered to it right now (another job than `job_id`).
void count_held_jobs(const api::AppState& s, std::string_view job_id, std::vector<Candidate>& ranked) {
    auto add = [&](const PeerId& worker) {
        for (auto& c : ranked)
            if (c.id == worker) ++c.held;
    };
    for (const auto* j : s.compute_jobs->list()) {
        if (const auto* m = j->status.get<mw_compute::job::status::Matched>()) add(m->worker);
        else if (const auto* v = j->status.get<mw_compute::job::status::Verifying>(); v && v->second_worker)
            add(*v->second_worker);
    }
    for (const auto& [id, offer] : s.offer_rounds.offering)
        if (id != job_id) add(offer.worker);
}

// The candidates, best first: the least loaded for the slots it offers (held jobs over
// max_concurrent_jobs), and in the registry's score order among equals, so that a burst spreads
// over the workers instead of queueing on the best-scored one.
std::vector<PeerId> by_load(std::vector<Candidate> ranked) {
    auto lighter = [](const Candidate& a, const Candidate& b) {
        // a.held / a.slots < b.held / b.slots, without division; a job count never nears 2^32.
        const uint64_t sa = std::max<uint32_t>(a.slots, 1), sb = std::max<uint32_t>(b.slots, 1);
        return a.held * sb < b.held * sa;
    };
    std::stable_sort(ranked.begin(), ranked.end(), lighter);
    std::vector<PeerId> out;
    out.reserve(ranked.size());
    for (auto& c : ranked) out.push_back(std::move(c.id));
    return out;
}

constexpr size_t kWorkersInReason = 4;
constexpr size_t kRefusalBytes = 200;

// Why no registered worker may take the job, worker by worker; the checks of find_matching in its
// order, the network requirement aside as there.
std::string unmatched_reason(const api::AppState& s, const ComputeJob& job, const PeerId& own,
                             const std::optional<PeerId>& excluded) {
    const auto now = mw_core::time::UtcTime::now();
    std::vector<std::string> parts;
    size_t more = 0;
    for (const auto& [id, w] : s.network->workers.entries()) {
        if (id == own || (excluded && id == *excluded)) continue;
        if (parts.size() == kWorkersInReason) {
            ++more;
            continue;
        }
        const std::string id8 = id.to_string().substr(0, 8);
        const auto& o = w.offer;
        const mw_compute::dispatch::WorkerCapacity offered{
            .cpu_cores = o.cpu_cores, .ram_mb = o.ram_mb, .disk_mb = o.disk_mb, .gpu = o.has_gpu, .network = true};
        const auto misses = mw_compute::dispatch::cap_shortfalls(offered, job.requirements);
        if (!o.available || o.expires_at < now) parts.push_back("worker " + id8 + " has no standing offer");
        else if (!misses.empty()) parts.push_back(mw_compute::dispatch::describe_shortfalls(misses, id8));
        else if (o.current_load >= o.max_concurrent_jobs) parts.push_back("worker " + id8 + " is fully loaded");
        else parts.push_back(fmt::format("worker {} has a reputation of {:.2f}, below {:.2f}", id8, w.reputation.score,
                                         mw_compute::worker::kMinMatchScore));
    }
    if (parts.empty()) return excluded ? "no other worker known" : "no worker known";
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " | ") + p;
    if (more > 0) out += fmt::format(" | and {} more worker(s)", more);
    return out;
}

// A worker's refusal as the job shows it: its own words, bounded and on one line.
std::string refusal_of(const PeerId& worker, const mw_core::json::Json& reply) {
    const std::string why = text_key(reply, "reason").value_or("no reason given");
    return "worker " + worker.to_string().substr(0, 8) + " refused: " + mw_core::log_excerpt(why, kRefusalBytes);
}

api::Task<void> note_waiting(api::SharedState state, std::string job_id, std::optional<std::string> why) {
    auto g = co_await state->write();
    if (why) g->offer_rounds.waiting[job_id] = std::move(*why);
    else g->offer_rounds.waiting.erase(job_id);
}

// An accepted offer: the job no longer waits, the match is recorded and paid for.
api::Task<void> record_and_pay_match(const api::SharedState& state, const ComputeJob& job, const PeerId& worker,
                                     const mw_core::json::Json& reply, mw_core::time::UtcTime sent,
                                     uint64_t offered_at) {
    {
        auto clear = note_waiting(state, job.id, std::nullopt);
        co_await std::move(clear);
    }

    // The match is recorded before the payment: the worker may start at once, and its result
    // must find the job waiting for it, however long the payment takes. A result that came
    // while the acceptance was on its way has recorded it already.
    {
        auto g = co_await state->write();
        // The result route takes the entry when it records the match itself.
        if (g->offer_rounds.offering.erase(job.id) > 0)
            if (auto* j = g->compute_jobs->get_mut(job.id))
                (void)mw_compute::dispatch::record_match(*j, worker, sent);
    }
    auto pay = pay_for_match(state, job, worker, text_key(reply, "payment_details"), text_key(reply, "worker_wallet"),
                             offered_at);
    auto paid = co_await std::move(pay);
    // A worker that was never paid keeps waiting for the money: it is told to drop the job.
    if (!paid) {
        auto undo = fail_unpaid_match(state, job.id, worker, std::move(paid.error()));
        co_await std::move(undo);
    }
}

// Offers one job to its candidates in turn until one accepts; records the match. Gives whether
// one accepted.
api::Task<bool> offer_job(const api::SharedState& state, const fetch::PeerClient& client, const Contact& c,
                          const ComputeJob& job) {
    std::optional<PeerId> excluded;
    if (const auto* v = job.status.get<mw_compute::job::status::Verifying>()) excluded = v->first_worker;
    const PeerId own = c.identity.peer_id();
    std::vector<PeerId> candidates;
    // What the job shows while no worker takes it: the last refusal, or why nobody was asked.
    std::string why;
    {
        auto g = co_await state->read();
        std::vector<Candidate> ranked;
        for (const auto* w : g->network->workers.find_matching(job.requirements)) {
            const auto& id = w->offer.worker_id;
            if (id == own || (excluded && id == *excluded)) continue;
            ranked.push_back({id, w->offer.max_concurrent_jobs, 0});
        }
        count_held_jobs(*g, job.id, ranked);
        candidates = by_load(std::move(ranked));
        if (candidates.empty()) why = unmatched_reason(*g, job, own, excluded);
    }
    const auto submission = submission_of(job, c.identity).to_json();
    for (const auto& worker : candidates) {
        auto base = fetch::peer_http_base(c.known_peers, worker);
        if (!base) {
            why = "worker " + worker.to_string().substr(0, 8) + " has no known address";
            continue;
        }
        auto req = post_to(*base, "/api/compute/remote/submit", submission, c.token, c.identity);
        if (!req) continue;
        const auto sent = mw_core::time::UtcTime::now();
        uint64_t offered_at = 0;
        {
            auto g = co_await state->write();
            // Settlements from here on may concern this round: its result can come before its escrow.
            offered_at = settlement_mark(*g);
            g->offer_rounds.offering[job.id] = {worker, sent};
        }
        auto answer = co_await client.send(std::move(*req));
        // A worker's reply is outside input: read with the nesting bound.
        mw_core::json::Json reply;
        if (answer)
            if (auto parsed = mw_core::json::parse_strict(answer->body); parsed && parsed->is_object())
                reply = std::move(*parsed);
        const bool accepted = [&] {
            auto a = reply.find("accepted");
            return a != reply.end() && a->is_boolean() && a->get<bool>();
        }();
        if (!accepted) {
            auto g = co_await state->write();
            g->offer_rounds.offering.erase(job.id);
        }
        if (!answer) {
            mw_core::log::warn(kMarketTarget, "submit job {} to {} failed: {}", job.id, mw_core::sanitize_log(*base),
                               mw_core::sanitize_log(answer.error()));
            why = "worker " + worker.to_string().substr(0, 8) + " unreachable";
            continue;
        }
        if (!accepted) {
            why = refusal_of(worker, reply);
            continue;
        }
        auto recording = record_and_pay_match(state, job, worker, reply, sent, offered_at);
        co_await std::move(recording);
        co_return true;
    }
    if (!why.empty()) {
        auto note = note_waiting(state, job.id, std::move(why));
        co_await std::move(note);
    }
    co_return false;
}

}  // namespace

std::expected<mw_core::protocol::ComputeOfferMessage, std::string> signed_offer_message(
    const mw_core::Identity& identity, const mw_core::config::ComputeConfig& c) {
    mw_core::protocol::ComputeOfferMessage offer;
    offer.worker_id = identity.peer_id();
    offer.cpu_cores = c.max_cpu_cores;
    offer.ram_mb = c.max_ram_mb;
    offer.disk_mb = c.max_disk_mb;
    offer.has_gpu = c.has_gpu();
    offer.hourly_rate_sats = c.hourly_rate_sats;
    offer.accepted_chains = c.accepted_chains;
    offer.max_concurrent_jobs = c.max_concurrent_jobs;
    auto nonce = mw_core::identity::offer_pow_nonce_with_target(identity.peer_id(), c.pow_target_bits);
    if (!nonce) return std::unexpected(nonce.error().message());
    offer.pow_nonce = *nonce;
    offer.sign(identity);
    return offer;
}

MatchWanted match_wanted(const ComputeJob* job, const std::optional<PeerId>& offered_to, const PeerId& worker) {
    using mw_compute::job::status::Matched;
    using mw_compute::job::status::Verifying;
    if (!job) return {false, "unknown job"};
    if (job->status.finished()) return {false, "job " + std::string(job->status.name())};
    if (offered_to && *offered_to == worker) return {true, ""};
    if (const auto* m = job->status.get<Matched>(); m && m->worker == worker) return {true, ""};
    if (const auto* v = job->status.get<Verifying>(); v && v->second_worker && *v->second_worker == worker)
        return {true, ""};
    return {false, "job not offered to this worker"};
}

mw_core::protocol::MatchConfirmation confirm_match(const api::AppState& s, const mw_core::protocol::MatchQuery& q) {
    // A job this node runs for another submitter was never this node's to offer.
    const ComputeJob* job = s.foreign_repos->contains(q.job_id) ? nullptr : s.compute_jobs->get(q.job_id);
    std::optional<PeerId> offered_to;
    if (auto o = s.offer_rounds.offering.find(q.job_id); o != s.offer_rounds.offering.end()) offered_to = o->second.worker;
    const auto w = match_wanted(job, offered_to, q.worker);
    mw_core::protocol::MatchConfirmation c;
    c.job_id = q.job_id;
    c.submitter = s.identity.peer_id();
    c.worker = q.worker;
    c.nonce = q.nonce;
    c.wanted = w.wanted;
    c.reason = w.reason;
    // How the match is paid, and the escrow once it stands: the worker starts a job paid over
    // an EVM network only on this word, and later reads the escrow's settlement from it.
    if (job) c.facts = payment_facts(s, *job, q.worker);
    c.sign(s.identity);
    return c;
}

api::Task<void> send_job_cancels(api::SharedState state, std::vector<CancelNotice> notices) {
    auto c = co_await contact_of(state);
    if (!c) co_return;
    const fetch::PeerClient client(kCancelTimeout);
    for (const auto& n : notices) {
        auto base = fetch::peer_http_base(c->known_peers, n.worker);
        if (!base) continue;
        const bool sent = co_await post_job_cancel(client, *base, c->token, c->identity, cancel_message(c->identity, n));
        mw_core::log::info(kMarketTarget, "cancel for job {} sent to {}: {}", n.job_id, mw_core::sanitize_log(*base),
                           sent ? "true" : "false");
    }
}

api::Task<bool> send_cancel_to_worker(api::SharedState state, std::string job_id, PeerId worker, std::string reason) {
    auto c = co_await contact_of(state);
    if (!c) co_return false;
    auto base = fetch::peer_http_base(c->known_peers, worker);
    if (!base) co_return false;
    const fetch::PeerClient client(kCancelTimeout);
    const CancelNotice n{std::move(job_id), worker, std::move(reason)};
    co_return co_await post_job_cancel(client, *base, c->token, c->identity, cancel_message(c->identity, n));
}

namespace {

// Matches whose worker stayed silent past the job's limit go back to be offered again, and
// silent verification runs are dropped; each such worker is told and its escrow refunded.
api::Task<void> take_back_silent_matches(api::SharedState state) {
    using mw_compute::job::status::Matched;
    using mw_compute::job::status::Verifying;
    std::vector<std::pair<std::string, PeerId>> stale;
    std::vector<std::string> requeued;
    std::vector<std::pair<std::string, PeerId>> ghosted;
    {
        auto g = co_await state->write();
        auto& jobs = *g->compute_jobs;
        const auto now = mw_core::time::UtcTime::now();
        // A worker holds a job no longer than the job's own time limit allows, and never less
        // than the fixed floor.
        auto limit = [](const ComputeJob& j) { return mw_compute::dispatch::ghost_limit_secs(j, kStaleMatchSecs); };
        auto older = [&](const ComputeJob& j, mw_core::time::UtcTime at) {
            const int64_t age = mw_compute::dispatch::whole_seconds(at, now);
            return age > 0 && static_cast<uint64_t>(age) > limit(j);
        };
        jobs.for_each([&](const ComputeJob& j) {
            if (const auto* m = j.status.get<Matched>(); m && older(j, m->at)) stale.emplace_back(j.id, m->worker);
        });
        requeued = mw_compute::dispatch::requeue_stale_matches(jobs, limit, now);
        if (!requeued.empty()) mw_core::log::warn(kMarketTarget, "requeued {} stale matched jobs", requeued.size());
        // Only the matches that really went back count against their workers.
        const std::set<std::string, std::less<>> back(requeued.begin(), requeued.end());
        std::erase_if(stale, [&](const auto& s) { return !back.contains(s.first); });
        for (const auto& s : stale) g->network->workers.record_ghost(s.second);

        jobs.for_each([&](const ComputeJob& j) {
            if (const auto* v = j.status.get<Verifying>(); v && v->second_worker && older(j, v->at))
                ghosted.emplace_back(j.id, *v->second_worker);
        });
        for (const auto& [id, worker] : ghosted) {
            if (auto* j = jobs.get_mut(id))
                if (auto* v = j->status.get<Verifying>()) v->second_worker.reset();
            g->network->workers.record_ghost(worker);
        }
        if (!ghosted.empty()) mw_core::log::warn(kMarketTarget, "reset {} ghosted verification matches", ghosted.size());
        api::persist_trust(*g);
    }
    for (const auto& id : requeued) co_await settle_job_payment(state, id, false);
    for (const auto& [id, worker] : ghosted) co_await refund_channel_for_payee(state, id, worker);
    std::vector<CancelNotice> notices;
    for (const auto& [id, worker] : stale) notices.push_back({id, worker, "stale match"});
    for (const auto& [id, worker] : ghosted) notices.push_back({id, worker, "stale verification"});
    if (!notices.empty()) co_await send_job_cancels(state, std::move(notices));
}

}  // namespace

api::Task<void> run_submit_tick(api::SharedState state) {
    co_await check_payments_in_flight(state);
    auto taking = take_back_silent_matches(state);
    co_await std::move(taking);

    std::vector<ComputeJob> offered;
    {
        // The write guard also covers the offer rounds; the walk itself is short.
        auto g = co_await state->write();
        if (g->config.compute && g->config.compute->worker_enabled) co_return;
        if (!g->config.cluster_token || g->config.cluster_token->empty()) co_return;
        auto& rounds = g->offer_rounds;
        ++rounds.pass;
        std::vector<const ComputeJob*> waiting;
        for (const auto* j : g->compute_jobs->list())
            if (!g->foreign_repos->contains(j->id) && mw_compute::dispatch::offerable(*j)) waiting.push_back(j);
        // Offered longest ago first (never offered: first of all), then oldest.
        auto last = [&](const ComputeJob* j) {
            auto it = rounds.last.find(j->id);
            return it == rounds.last.end() ? uint64_t{0} : it->second;
        };
        std::sort(waiting.begin(), waiting.end(), [&](const ComputeJob* a, const ComputeJob* b) {
            if (last(a) != last(b)) return last(a) < last(b);
            if (a->created_at != b->created_at) return a->created_at < b->created_at;
            return a->id < b->id;
        });
        if (waiting.size() > kOffersPerPass) waiting.resize(kOffersPerPass);
        for (const auto* j : waiting) {
            rounds.last[j->id] = rounds.pass;
            offered.push_back(*j);
        }
        // Rounds and offers of jobs that left the store are forgotten.
        auto forget_gone = [&](auto& by_job) {
            std::erase_if(by_job, [&](const auto& e) { return !g->compute_jobs->get(e.first); });
        };
        forget_gone(rounds.last);
        forget_gone(rounds.offering);
        forget_gone(rounds.waiting);
    }
    if (offered.empty()) co_return;
    auto c = co_await contact_of(state);
    if (!c) co_return;
    const fetch::PeerClient client(kSubmitTimeout);
    bool matched = false;
    for (const auto& job : offered) matched = co_await offer_job(state, client, *c, job) || matched;
    // Workers took work and more may be waiting: the next pass comes at once. A pass in which
    // nobody accepted waits for its period, so refusals never make the loop spin.
    if (matched && offered.size() == kOffersPerPass) {
        auto g = co_await state->read();
        g->wake->wake_for(api::WorkNews::OffersAllTaken);
    }
}

}  // namespace marrowfen::dispatch
