#pragma once
// Start-up steps and periodic task bodies of the API.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mw_daemon/http/router.hpp"
#include "services/node_stats.hpp"
#include "services/state.hpp"

namespace marrowfen::api {

// Runs `pass` at once and then on a fixed grid of `period`; a pass is awaited before the next,
// and ticks missed while one ran long follow back to back. A pass that throws is logged under
// `task` and counts as done. Never returns.
boost::asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration period,
                                          std::function<boost::asio::awaitable<void>()> pass,
                                          std::string task = "periodic");

// Asks each configured bootstrap peer for its node id (GET /api/id, three attempts 0.5 s apart,
// 1 s each) and records the answering ones as known peers.
boost::asio::awaitable<void> seed_bootstrap_peers(SharedState state);

// Appends a sample stamped now and keeps the newest 3000.
inline constexpr size_t kMaxAnalyticsSamples = 3000;
void record_analytics_sample(std::deque<AnalyticsSample>& samples, uint64_t peers);

// Unix time in milliseconds, 0 before 1970.
uint64_t unix_millis_now();

}  // namespace marrowfen::api
