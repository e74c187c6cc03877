// The money and trust views: this node's payment channels, the reputation it keeps of workers and
// submitters, and its mutual-credit balance. Read-only; each answer is built under one read guard.
#include <cmath>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "http/auth.hpp"
#include "routes/handlers.hpp"
#include "services/network_view.hpp"
#include "market/payments.hpp"
#include "services/state.hpp"

namespace marrowfen::api {

namespace {

// Objects built here are nlohmann::json: keys come out in ascending byte order.
using nlohmann::json;

json finite_or_null(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

json payment_row(const mw_compute::payment::PaymentChannel& c) {
    return {{"chain", c.chain.to_string()},
            {"created_at", mw_core::time::to_rfc3339_offset(c.created_at)},
            {"escrow_amount", c.escrow_amount},
            {"id", c.id},
            {"job_id", c.job_id},
            {"payee", c.payee.to_string()},
            {"payer", c.payer.to_string()},
            {"payment_details", c.payment_details ? json(*c.payment_details) : json(nullptr)},
            {"released_amount", c.released_amount},
            {"status", std::string(mw_compute::payment::payment_status_name(c.status))},
            {"unit", std::string(c.chain.amount_unit())}};
}

}  // namespace

// The views show peers, amounts and payment requests: the route table admits the local user's
// credential only, as on every other route that shows what this node does with money.
Task<Response> list_payments(Request&, const SharedState& state) {
    auto g = co_await state->read();
    json rows = json::array();
    for (const auto* c : g->payments->list_channels()) rows.push_back(payment_row(*c));
    co_return json_answer(200, rows);
}

Task<Response> get_trust(Request&, const SharedState& state) {
    auto g = co_await state->read();
    json workers = json::array();
    for (const auto& [peer, w] : g->network->workers.entries())
        workers.push_back({{"disputed_jobs", w.reputation.disputed_jobs},
                           {"failed_jobs", w.reputation.failed_jobs},
                           {"ghosted_jobs", w.reputation.ghosted_jobs},
                           {"last_seen", mw_core::time::to_rfc3339_offset(w.last_seen)},
                           {"peer_id", peer.to_string()},
                           {"score", finite_or_null(w.reputation.score)},
                           {"successful_jobs", w.reputation.successful_jobs},
                           {"total_jobs", w.reputation.total_jobs}});
    json submitters = json::array();
    for (const auto& [peer, s] : g->submitters->entries())
        submitters.push_back({{"junk", s.junk},
                              {"peer_id", peer.to_string()},
                              {"runnable", s.runnable},
                              {"score", finite_or_null(s.score)},
                              {"submitted", s.submitted}});
    co_return json_answer(200, json{{"submitters", std::move(submitters)}, {"workers", std::move(workers)}});
}

Task<Response> get_credit(Request&, const SharedState& state) {
    auto g = co_await state->read();
    const auto& ledger = *g->credit;
    const uint64_t allowance = credit_allowance(g->config);
    const auto [given, taken] = ledger.totals();
    json peers = json::array();
    for (const auto& [peer, e] : ledger.peers())
        peers.push_back({{"given_secs", e.given_secs}, {"peer_id", peer.to_string()}, {"taken_secs", e.taken_secs}});
    json answer{{"allowance_secs", allowance},
                {"given_secs", given},
                {"may_spend", ledger.may_spend(allowance)},
                {"own_deficit_secs", ledger.own_deficit()},
                {"peers", std::move(peers)},
                {"taken_secs", taken}};
    // What the view shows is on disk by the time it is answered, so a crash after it loses none
    // of it (the saver writes a booking a moment after it is made).
    auto files = g->files;
    g.release();
    auto written = state_files_written(std::move(files));
    co_await std::move(written);
    co_return json_answer(200, answer);
}

}  // namespace marrowfen::api
