#include "node/engine_cleanup.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "services/engine_record.hpp"
#include "services/state.hpp"
#include "mw_runner/engine_ledger.hpp"
#include "mw_core/log.hpp"

namespace marrowfen::node {

namespace asio = boost::asio;
namespace runner = mw_compute::runner;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kEngineCleanupTarget = "marrowfen::node";
constexpr const char* kLedgerFile = "docker-objects.json";
constexpr int kAttempts = 5;
constexpr auto kAttemptBound = 90s;
constexpr auto kRetryPause = 60s;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::shared_ptr<runner::EngineLedger> engine_ledger(api::EngineRecord& record, const std::filesystem::path& data_dir) {
    return record.ledger([&] { return std::make_shared<runner::EngineLedger>(data_dir / kLedgerFile); });
}

asio::awaitable<void> sweep_engine_leftovers(api::SharedState state) {
    std::filesystem::path data_dir;
    std::shared_ptr<api::EngineRecord> record;
    {
        auto g = co_await state->read();
        data_dir = g->config.data_dir;
        record = g->engine_record;
    }
    auto ledger = engine_ledger(*record, data_dir);
    std::vector<runner::LedgerEntry> stale = ledger->loaded();
    if (stale.empty()) co_return;
    mw_core::log::info(kEngineCleanupTarget, "Removing {} Docker object(s) left by an earlier run", stale.size());
    for (int attempt = 1;; ++attempt) {
        // Named first: temporaries inside a co_await expression are not safe with this compiler.
        auto sweep = runner::sweep_engine_leftovers(*ledger, stale);
        auto bound = sleep_for(kAttemptBound);
        auto raced = std::move(sweep) || std::move(bound);
        auto done = co_await std::move(raced);
        if (done.index() == 0) {
            const auto& r = std::get<0>(done);
            mw_core::log::info(kEngineCleanupTarget,
                               "Leftover Docker objects: {} removed, {} already gone, {} not ours, {} kept",
                               r.removed, r.vanished, r.left_alone, r.kept);
        } else {
            mw_core::log::warn(kEngineCleanupTarget, "Sweep of leftover Docker objects stopped after {}s",
                               std::chrono::duration_cast<std::chrono::seconds>(kAttemptBound).count());
        }
        // What the ledger still holds of the earlier life goes to the next attempt.
        const auto now = ledger->entries();
        std::erase_if(stale, [&](const runner::LedgerEntry& e) { return std::find(now.begin(), now.end(), e) == now.end(); });
        if (stale.empty() || attempt == kAttempts) break;
        co_await sleep_for(kRetryPause);
    }
    if (!stale.empty())
        mw_core::log::warn(kEngineCleanupTarget, "{} leftover Docker object(s) stay recorded for the next start", stale.size());
}

}  // namespace marrowfen::node
