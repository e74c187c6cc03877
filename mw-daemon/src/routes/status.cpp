// What the node is and holds: status, analytics summary and the known-peer history.
#include <unistd.h>

#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "routes/table.hpp"
#include "node/start.hpp"
#include "services/peer_book.hpp"
#include "services/node_stats.hpp"
#include "node/dht_link.hpp"
#include "services/state.hpp"
#include "node/tasks.hpp"
#include "services/blob_service.hpp"
#include "market/compute_jobs.hpp"
#include "mw_lfs/blob_store.hpp"
#include "routes/repos_internal.hpp"

namespace marrowfen::api {

namespace {

nlohmann::json serve_stats_json(const PeerServeStats& s) {
    nlohmann::json by_model = nlohmann::json::object();
    for (const auto& [k, v] : s.by_model) by_model[k] = v;
    return {{"by_model", by_model},
            {"elapsed_ms", s.elapsed_ms},
            {"requests", s.requests},
            {"stream_requests", s.stream_requests}};
}

std::pair<size_t, size_t> repo_counts(const mw_core::config::Config& c) {
    size_t seeding = 0;
    for (const auto& r : c.repos) seeding += r.seeding ? 1 : 0;
    return {c.repos.size(), seeding};
}

}  // namespace

Task<Response> get_status(Request&, const SharedState& state) {
    auto g = co_await state->read();
    auto id = g->identity.peer_id();
    auto name = mw_core::identity::load_display_name();
    auto [hosted, seeding] = repo_counts(g->config);
    nlohmann::json j = {
        {"api_port", g->config.api_port},
        {"dht_alive", g->dht ? g->dht->is_alive() : false},
        {"p2p_port", g->config.p2p_port},
        {"peer_id", id.to_string()},
        {"peer_name", name ? nlohmann::json(mw_core::PeerName{*name, id}.short_tag()) : nlohmann::json(nullptr)},
        {"peer_served", serve_stats_json(g->stats->serve_stats)},
        {"pid", static_cast<int64_t>(::getpid())},
        {"repos_hosted", hosted},
        {"repos_seeding", seeding},
        {"version", std::string(kProgramVersion)},
    };
    co_return json_answer(200, j);
}

namespace {

// Counts of what the node holds. Blob and job counts join once those stores exist in the state.
}  // namespace

Task<Response> get_analytics_summary(Request&, const SharedState& state) {
    nlohmann::json j;
    mw_lfs::store::SharedBlobStore store;
    std::shared_ptr<boost::asio::thread_pool> work;
    {
        auto g = co_await state->read();
        auto [hosted, seeding] = repo_counts(g->config);
        nlohmann::json by_status = nlohmann::json::object();
        const auto jobs = g->compute_jobs->list();
        for (const auto* job : jobs) {
            auto& n = by_status[std::string(job->status.name())];
            n = n.is_null() ? 1 : n.get<uint64_t>() + 1;
        }
        j = {
            {"job_count", jobs.size()},
            {"jobs_by_status", std::move(by_status)},
            {"peer_served", serve_stats_json(g->stats->serve_stats)},
            {"peers_now", g->peers->known_peers.size()},
            {"repos_hosted", hosted},
            {"repos_seeding", seeding},
        };
        store = g->blobs->blob_store;
        work = g->blobs->work;
    }
    // The blob folder is read on the blob pool, away from the lock and the request threads.
    auto counting = [store](const CancelFlag&) {
        auto ids = store->list();
        auto bytes = store->total_size();
        return std::pair<uint64_t, uint64_t>{ids ? ids->size() : 0, bytes ? *bytes : 0};
    };
    auto task = offload(*work, std::move(counting));
    auto [count, bytes] = co_await std::move(task);
    j["blob_bytes"] = bytes;
    j["blob_count"] = count;
    co_return json_answer(200, j);
}

// "1h".."30h" or "1d".."30d" (an optional leading "+"), in milliseconds.
std::optional<uint64_t> parse_history_window(std::string_view w) {
    if (w.size() < 2) return std::nullopt;
    uint64_t unit;
    if (w.back() == 'h') unit = 3'600'000;
    else if (w.back() == 'd') unit = 86'400'000;
    else return std::nullopt;
    auto digits = w.substr(0, w.size() - 1);
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n < 1 || n > 30) return std::nullopt;
    return n * unit;
}

Task<Response> get_analytics_history(Request& req, const SharedState& state) {
    auto q = query_map(req, {"window"});
    if (!q) co_return std::move(q.error());
    std::string window = "24h";
    if (auto it = q->find("window"); it != q->end()) window = it->second;
    auto ms = parse_history_window(mw_core::identity::trim(window));
    if (!ms) co_return Response::error(422, "window must look like 1h, 24h, or 7d");
    auto g = co_await state->read();
    auto now = unix_millis_now();
    uint64_t cutoff = now > *ms ? now - *ms : 0;
    mw_core::json::Json arr = mw_core::json::Json::array();
    for (const auto& s : g->stats->analytics)
        if (s.t >= cutoff) arr.push_back(mw_core::json::Json{{"t", s.t}, {"peers", s.peers}});
    co_return json_answer(200, arr);
}

}  // namespace marrowfen::api
