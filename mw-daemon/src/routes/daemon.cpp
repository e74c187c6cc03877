// POST /api/daemon/shutdown: fires the one-shot signal that drains the HTTP server.
#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "http/auth.hpp"
#include "routes/table.hpp"
#include "node/start.hpp"
#include "services/state.hpp"
#include "mw_core/log.hpp"

namespace marrowfen::api {

Task<Response> shutdown_daemon(Request&, const SharedState& state) {
    std::shared_ptr<OneShotSlot> slot;
    {
        auto g = co_await state->read();
        slot = g->shutdown_tx;
    }
    mw_core::log::info("marrowfen::api", "Daemon shutdown requested via local API");
    if (auto tx = slot->take()) tx->fire();
    mw_core::json::Json j = {{"status", "shutting-down"}, {"version", std::string(kProgramVersion)}};
    co_return json_answer(200, j);
}

}  // namespace marrowfen::api
