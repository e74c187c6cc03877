// This node's worker role and the offers of other workers: the worker settings view, starting the
// worker (configuration saved, a signed offer with proof of work announced in the DHT), stopping
// it (the offer withdrawn), and the workers whose offers stand.
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "http/extract.hpp"
#include "http/auth.hpp"
#include "node/dht_link.hpp"
#include "market/market.hpp"
#include "routes/handlers.hpp"
#include "services/config_edits.hpp"
#include "services/network_view.hpp"
#include "services/state.hpp"
#include "mw_core/dht_keys.hpp"
#include "mw_core/json.hpp"

namespace marrowfen::api {

namespace {

using nlohmann::json;

struct StartWorkerRequest {
    std::optional<uint32_t> cpu;
    std::optional<uint64_t> ram_mb;
    std::optional<uint64_t> rate_sats;
};

// No Content-Type: no body. Otherwise the JSON object, each key optional.
Task<std::expected<StartWorkerRequest, Response>> read_start(const Request& req) {
    StartWorkerRequest s;
    if (!req.header("content-type")) co_return s;
    auto body = co_await json_body(req);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto r = mw_core::json::ObjectReader::of(*body, "StartWorkerRequest");
    if (!r) co_return std::unexpected(json_body_mismatch(r.error().message));
    auto cpu = r->opt<uint32_t>("cpu");
    if (!cpu) co_return std::unexpected(json_body_mismatch(cpu.error().message));
    auto ram = r->opt<uint64_t>("ram_mb");
    if (!ram) co_return std::unexpected(json_body_mismatch(ram.error().message));
    auto rate = r->opt<uint64_t>("rate_sats");
    if (!rate) co_return std::unexpected(json_body_mismatch(rate.error().message));
    s.cpu = *cpu;
    s.ram_mb = *ram;
    s.rate_sats = *rate;
    co_return s;
}

}  // namespace

Task<Response> get_worker_status(Request&, const SharedState& state) {
    auto g = co_await state->read();
    const auto c = g->config.compute.value_or(mw_core::config::ComputeConfig{});
    co_return json_answer(200, json{{"cpu_cores", c.max_cpu_cores},
                                    {"has_gpu", c.has_gpu()},
                                    {"hourly_rate_sats", c.hourly_rate_sats},
                                    {"ram_mb", c.max_ram_mb},
                                    {"worker_enabled", c.worker_enabled}});
}

Task<std::optional<Response>> check_start_worker(Request& req) {
    auto parsed = co_await read_start(req);
    co_return refusal_of(std::move(parsed));
}

Task<Response> start_worker(Request& req, const SharedState& state) {
    auto body = co_await read_start(req);
    if (!body) co_return std::move(body.error());
    mw_core::config::ComputeConfig compute;
    std::optional<mw_core::Identity> identity;
    std::shared_ptr<DhtLink> dht;
    std::shared_ptr<ConfigEdits::Pending> saving;
    {
        auto g = co_await state->write();
        compute = g->config.enable_worker(body->cpu, body->ram_mb, body->rate_sats);
        // The file is changed in place, so edits another writer made meanwhile stay; a failure to
        // save leaves the running worker as it is.
        saving = edit_config(*g, [cpu = body->cpu, ram_mb = body->ram_mb, rate_sats = body->rate_sats](mw_core::Config& c) {
            c.enable_worker(cpu, ram_mb, rate_sats);
            return true;
        });
        identity = g->identity;
        dht = g->dht;
    }
    (void)co_await ConfigEdits::outcome(std::move(saving));
    // The proof of work and the DHT call wait for nobody else: the state lock is released.
    if (dht) {
        if (auto offer = dispatch::signed_offer_message(*identity, compute)) {
            auto sent = dht->announce_compute(std::move(*offer));
            (void)co_await std::move(sent);
        }
    }
    co_return json_answer(200, json{{"cpu_cores", compute.max_cpu_cores},
                                    {"message", "Worker announced on network"},
                                    {"ram_mb", compute.max_ram_mb},
                                    {"rate_sats", compute.hourly_rate_sats},
                                    {"status", "ok"},
                                    {"worker_enabled", true}});
}

Task<Response> stop_worker(Request&, const SharedState& state) {
    auto g = co_await state->write();
    std::shared_ptr<ConfigEdits::Pending> saving;
    if (g->config.compute) {
        g->config.compute->worker_enabled = false;
        saving = edit_config(*g, [](mw_core::Config& c) {
            if (!c.compute) return false;
            c.compute->worker_enabled = false;
            return true;
        });
    }
    // Queued once the guard is gone, so that a full node queue never holds the lock.
    auto dht = g->dht;
    const auto address = mw_core::keys::compute_offer_address(g->identity.peer_id());
    g.release();
    if (saving) (void)co_await ConfigEdits::outcome(std::move(saving));
    if (dht) {
        auto sent = dht->withdraw_compute(address);
        (void)co_await std::move(sent);
    }
    co_return json_answer(200, json{{"message", "Worker withdrawn from network"}, {"status", "ok"}, {"worker_enabled", false}});
}

Task<Response> list_compute_offers(Request&, const SharedState& state) {
    auto g = co_await state->read();
    json rows = json::array();
    for (const auto* w : g->network->workers.available()) {
        const auto& o = w->offer;
        json chains = json::array();
        for (const auto& c : o.accepted_chains) chains.push_back(json::parse(c.to_json()));
        const double rep = w->reputation.score;
        rows.push_back({{"accepted_chains", std::move(chains)},
                        {"completed_jobs", o.completed_jobs},
                        {"cpu_cores", o.cpu_cores},
                        {"current_load", o.current_load},
                        {"disk_mb", o.disk_mb},
                        {"has_gpu", o.has_gpu},
                        {"hourly_rate_sats", o.hourly_rate_sats},
                        {"max_concurrent_jobs", o.max_concurrent_jobs},
                        {"ram_mb", o.ram_mb},
                        {"reputation", std::isfinite(rep) ? json(rep) : json(nullptr)},
                        {"worker_id", o.worker_id.to_string()}});
    }
    co_return json_answer(200, rows);
}

}  // namespace marrowfen::api
