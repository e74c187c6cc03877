// start_api: the order in which the API comes up, and its two entry points.
#include <unistd.h>

#include <cstdio>
#include <new>
#include <thread>

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "fetch/blob_fetch.hpp"
#include "fetch/peer_client.hpp"
#include "market/settlement.hpp"
#include "node/network_start.hpp"
#include "node/stale_files.hpp"
#include "node/git_server.hpp"
#include "node/dht_events.hpp"
#include "market/market.hpp"
#include "market/worker_loop.hpp"
#include "node/engine_cleanup.hpp"
#include "node/gossip.hpp"
#include "services/blob_service.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "routes/table.hpp"
#include "services/login_codes.hpp"
#include "node/workflow_start.hpp"
#include "node/start.hpp"
#include "services/peer_book.hpp"
#include "services/node_stats.hpp"
#include "services/loop_wake.hpp"
#include "services/state.hpp"
#include "node/tasks.hpp"
#include "mw_core/daemon_access.hpp"
#include "node/tick_wake.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "http/server.hpp"
#include "http/origin.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace marrowfen::api {

namespace {
constexpr std::string_view kTarget = "marrowfen::api";

// Logs the exception of a background task instead of ending the process.
void log_task_end(std::string_view name, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        mw_core::log::error(kTarget, "{} task ended: {}", name, x.what());
    } catch (...) {
    }
}

// The periodic tasks, in the order they start: the analytics sampler, the fetch, worker and
// submitter ticks with their wake-ups, the settlement passes, the schedule tick and the engine sweep.
asio::awaitable<void> start_background_tasks(asio::any_io_executor ex, SharedState state) {
    asio::co_spawn(
        ex,
        run_periodic(30s,
                     [state]() -> asio::awaitable<void> {
                         auto g = co_await state->write();
                         record_analytics_sample(g->stats->analytics, g->peers->known_peers.size());
                     },
                     "analytics sampler"),
        [](std::exception_ptr e) { log_task_end("analytics sampler", e); });

    // Every 10 s at the latest; at once when a fetch is asked for, a source turns up or a pass
    // got a whole batch of pieces.
    auto fetch_wake = std::make_shared<TickWake>(ex);
    auto worker_wake = std::make_shared<TickWake>(ex), submitter_wake = std::make_shared<TickWake>(ex);
    // Tests lengthen the market loops' fallback periods to see that new work wakes them.
    const auto fallback = [](std::chrono::seconds period) {
        auto n = test_env_secs("MARROWFEN_TEST_WORK_TICK_SECS");
        return n ? std::chrono::seconds(*n) : period;
    };
    {
        auto g = co_await state->write();
        g->wake->fetch = fetch_wake;
        g->wake->worker = worker_wake;
        g->wake->submitter = submitter_wake;
    }
    asio::co_spawn(
        ex, run_periodic_woken(10s, fetch_wake, [state]() -> asio::awaitable<bool> { co_return co_await fetch::run_fetch_tick(state); },
                           "fetch tick"),
        [](std::exception_ptr e) { log_task_end("fetch tick", e); });

    asio::co_spawn(
        ex,
        run_periodic_woken(fallback(10s), worker_wake,
                           [state]() -> asio::awaitable<bool> {
                               auto prune = dispatch::prune_job_store(state);
                               co_await std::move(prune);
                               auto tick = dispatch::run_dispatch_tick(state);
                               co_await std::move(tick);
                               co_return false;
                           },
                           "dispatch tick"),
        [](std::exception_ptr e) { log_task_end("dispatch tick", e); });

    asio::co_spawn(ex,
                   run_periodic_woken(fallback(15s), submitter_wake,
                                      [state]() -> asio::awaitable<bool> {
                                          auto tick = dispatch::run_submit_tick(state);
                                          co_await std::move(tick);
                                          co_return false;
                                      },
                                      "submit tick"),
                   [](std::exception_ptr e) { log_task_end("submit tick", e); });

    asio::co_spawn(ex, dispatch::refund_restored_escrows(state),
                   [](std::exception_ptr e) { log_task_end("escrow refunds at start", e); });
    // Each record has its own pause; the pass only looks for those that are due.
    asio::co_spawn(ex,
                   run_periodic(5s,
                                [state]() -> asio::awaitable<void> {
                                    auto retry = dispatch::retry_pending_settlements(state);
                                    co_await std::move(retry);
                                },
                                "settlement retries"),
                   [](std::exception_ptr e) { log_task_end("settlement retries", e); });
    asio::co_spawn(ex, run_schedule_tick(state), [](std::exception_ptr e) { log_task_end("schedule tick", e); });
    asio::co_spawn(ex, node::sweep_engine_leftovers(state), [](std::exception_ptr e) { log_task_end("docker sweep", e); });
}

// The one way into the browser interface besides `marrowfen login`; it goes to the
// daemon's own output, never to the log.
asio::awaitable<void> print_login_link(SharedState state, uint16_t api_port) {
    std::string code;
    {
        auto g = co_await state->write();
        code = mint_login_code(*g, std::chrono::steady_clock::now());
    }
    fmt::print("Browser interface (this link logs in once): {}{}?code={}\n",
               mw_core::daemon_access::local_api_url(api_port), kLoginPath, code);
    std::fflush(stdout);
}

asio::awaitable<ApiResult> start_api(asio::io_context& io, mw_core::config::Config config,
                                     std::filesystem::path config_path, mw_core::Identity identity,
                                     std::filesystem::path identity_path, std::shared_ptr<DhtLink> dht,
                                     std::optional<mw_dht::node::DhtNode> node) {
    const uint16_t p2p_port = config.p2p_port;
    const uint16_t api_port = config.api_port;
    if (p2p_port == 65535)
        co_return std::unexpected(mw_core::ContextError(fmt::format("p2p_port {} has no adjacent git port", p2p_port)));

    // What an earlier run killed mid-way left behind; nothing writes yet.
    node::make_data_folder_private(config.data_dir);
    node::remove_stale_files(config);
    const auto host_names = configured_host_names(config);
    // Kept for the start-up announcements, which wait for the event consumer.
    std::optional<std::pair<mw_core::config::Config, mw_core::Identity>> announce_with;
    if (node) announce_with.emplace(config, identity);
    auto built = build_app_state(std::move(config), std::move(config_path), std::move(identity),
                                 std::move(identity_path), std::move(dht));
    if (!built) co_return std::unexpected(built.error());
    auto state = std::make_shared<StateCell>(std::move(*built));
    auto ex = co_await asio::this_coro::executor;

    if (node) {
        auto sender = node->sender();
        // On a strand of its own: its waits race an event against a timer, and the loser's
        // cancellation must not meet its completion on another thread of the pool.
        asio::co_spawn(asio::make_strand(ex), consume_dht_events(state, std::move(*node)),
                       [](std::exception_ptr e) { log_task_end("DHT event consumer", e); });
        asio::co_spawn(ex,
                       network::announce_at_start(std::move(sender), std::move(announce_with->first),
                                                  std::move(announce_with->second)),
                       [](std::exception_ptr e) { log_task_end("start-up announcements", e); });
    }

    co_await seed_bootstrap_peers(state);

    auto background = start_background_tasks(ex, state);
    co_await std::move(background);

    ServeOptions serve;
    serve.workers = usable_cpus();
    serve.host_names = host_names;
    auto server = make_http_server(io, build_router(), state, serve);
    asio::co_spawn(ex, start_peer_gossip(state), [](std::exception_ptr e) { log_task_end("peer gossip", e); });
    const uint16_t git_port = p2p_port + 1;
    mw_core::log::info(kTarget, "Git protocol server on port {}", git_port);
    asio::co_spawn(
        ex,
        [git_port, state]() -> asio::awaitable<void> {
            auto r = co_await network::start_git_server(git_port, state);
            if (!r)
                mw_core::log::error(kTarget, "Git server failed on port {}: {}", git_port, mw_core::fs::describe(r.error()));
        },
        asio::detached);
    auto bound = bind_http_server(*server, api_port);
    if (!bound)
        co_return std::unexpected(mw_core::ContextError(
            fmt::format("API port {}: {} (set api_port in the configuration to another port)", api_port,
                        mw_core::fs::describe(bound.error()))));
    mw_core::log::info(kTarget, "API listening on http://0.0.0.0:{}", api_port);
    auto login_link = print_login_link(state, api_port);
    co_await std::move(login_link);

    std::shared_ptr<OneShot> shutdown;
    {
        auto g = co_await state->read();
        shutdown = g->shutdown_rx->take();
    }
    co_await serve_http_server(server, shutdown);
    co_return ApiResult{};
}

}  // namespace

namespace {

void spawn_start(asio::io_context& io, mw_core::config::Config config, std::filesystem::path config_path,
                 mw_core::Identity identity, std::filesystem::path identity_path, std::shared_ptr<DhtLink> dht,
                 std::optional<mw_dht::node::DhtNode> node, std::function<void(ApiResult)> done) {
    asio::co_spawn(io,
                   start_api(io, std::move(config), std::move(config_path), std::move(identity),
                             std::move(identity_path), std::move(dht), std::move(node)),
                   [done = std::move(done)](std::exception_ptr e, ApiResult r) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& x) {
                               r = std::unexpected(mw_core::ContextError(x.what()));
                           } catch (...) {
                               r = std::unexpected(mw_core::ContextError("API task failed"));
                           }
                       }
                       done(std::move(r));
                   });
}

}  // namespace

void spawn_api(asio::io_context& io, mw_core::config::Config config, std::filesystem::path config_path,
               mw_core::Identity identity, std::filesystem::path identity_path, std::shared_ptr<DhtLink> dht,
               std::function<void(ApiResult)> done) {
    spawn_start(io, std::move(config), std::move(config_path), std::move(identity), std::move(identity_path),
                std::move(dht), std::nullopt, std::move(done));
}

void spawn_api(asio::io_context& io, mw_core::config::Config config, std::filesystem::path config_path,
               mw_core::Identity identity, std::filesystem::path identity_path, mw_dht::node::DhtNode node,
               std::function<void(ApiResult)> done) {
    auto dht = network::make_dht_link(node.sender());
    spawn_start(io, std::move(config), std::move(config_path), std::move(identity), std::move(identity_path),
                std::move(dht), std::move(node), std::move(done));
}

ApiResult run_api(mw_core::config::Config config, std::filesystem::path config_path, mw_core::Identity identity,
                  std::filesystem::path identity_path, std::shared_ptr<DhtLink> dht, unsigned threads) {
    if (threads == 0) threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    asio::io_context io(static_cast<int>(threads));
    ApiResult result;
    spawn_api(io, std::move(config), std::move(config_path), std::move(identity), std::move(identity_path),
              std::move(dht), [&](ApiResult r) {
                  result = std::move(r);
                  io.stop();
              });
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return result;
}

}  // namespace marrowfen::api
