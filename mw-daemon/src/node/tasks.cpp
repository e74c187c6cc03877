// The start-up step that seeds the bootstrap peers, the periodic task loop and the analytics
// samples.
#include "node/tasks.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "fetch/peer_client.hpp"
#include "node/tick_wake.hpp"
#include "services/peer_book.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace marrowfen::api {

namespace {
constexpr std::string_view kTasksTarget = "marrowfen::api";

bool is_hex64(const nlohmann::json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}
}  // namespace

uint64_t unix_millis_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void record_analytics_sample(std::deque<AnalyticsSample>& samples, uint64_t peers) {
    samples.push_back({unix_millis_now(), peers});
    while (samples.size() > kMaxAnalyticsSamples) samples.pop_front();
}

asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration period, std::function<asio::awaitable<void>()> pass,
                                   std::string task) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        // One failed pass must not end the task for good: the next one may well succeed.
        std::exception_ptr failed;
        try {
            co_await pass();
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) log_failed_pass(task, failed);
        next += period;
    }
}

asio::awaitable<void> seed_bootstrap_peers(SharedState state) {
    std::vector<std::string> entries;
    {
        auto g = co_await state->read();
        entries = g->config.bootstrap_peers;
    }
    auto ex = co_await asio::this_coro::executor;
    for (const auto& entry : entries) {
        auto hp = parse_peer_multiaddr(entry);
        if (!hp) {
            mw_core::log::debug(kTasksTarget, "Could not parse bootstrap peer address: {}", mw_core::sanitize_log(entry));
            continue;
        }
        auto url = fetch::http_base(hp->first, hp->second) + "/api/id";
        std::optional<std::string> id;
        for (int attempt = 0; attempt < 3 && !id; ++attempt) {
            const fetch::PeerClient client(1000ms);
            auto r = co_await client.get(hp->first, hp->second, "/api/id");
            if (!r) {
                mw_core::log::debug(kTasksTarget, "Bootstrap {} unreachable on attempt {}: {}", mw_core::sanitize_log(url),
                                    attempt, r.error());
            } else if (r->status < 200 || r->status > 299) {
                mw_core::log::debug(kTasksTarget, "Bootstrap {} returned {} {}", mw_core::sanitize_log(url), r->status,
                                    mw_core::sanitize_log(r->reason));
            } else {
                auto j = nlohmann::json::parse(r->body, nullptr, false);
                if (j.is_object() && j.contains("peer_id") && is_hex64(j["peer_id"]))
                    id = j["peer_id"].get<std::string>();
            }
            if (!id) {
                asio::steady_timer pause(ex, 500ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
        if (!id) {
            mw_core::log::warn(kTasksTarget, "Could not resolve marrowfen peer ID for bootstrap peer {}",
                               mw_core::sanitize_log(entry));
            continue;
        }
        std::string tagged = entry;
        if (tagged.find("/mf/") == std::string::npos) {
            if (!tagged.ends_with('/')) tagged += '/';
            tagged += "mf/" + *id;
        }
        auto canon = canonical_peer_entry(tagged);
        if (!canon) continue;
        auto g = co_await state->write();
        // The peer may already be known at this address (the DHT met it first): it is seeded all the same,
        // its entry merged and refreshed.
        push_known_peer(g->peers->known_peers, g->peers->known_peer_seen, *canon, true);
        mw_core::log::info(kTasksTarget, "Seeded bootstrap peer {} as {}", mw_core::sanitize_log(entry),
                           mw_core::sanitize_log(*canon));
        g->peers->exchange_peers.erase(*canon);
    }
}

}  // namespace marrowfen::api
