// What the node knows of other nodes: the peer list, the exchange answer for other daemons, and
// name resolution for the remote helper.
#include "http/extract.hpp"
#include "mw_daemon/routes/handlers.hpp"
#include "mw_daemon/node/gossip.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "mw_daemon/routes/table.hpp"
#include "mw_daemon/services/peer_book.hpp"
#include "mw_daemon/node/dht_link.hpp"
#include "mw_daemon/services/state.hpp"
#include "mw_core/log.hpp"

#include <random>

namespace marrowfen::api {

namespace {

constexpr std::string_view kPeersTarget = "marrowfen::api";

// The node's connection count, 0 when it does not answer within 500 ms or has ended.
Task<size_t> connected_peers(const std::shared_ptr<DhtLink>& dht) {
    if (!dht || !dht->is_alive()) {
        mw_core::log::warn(kPeersTarget, "DHT command channel dead: swarm dials/announces/lookups are down");
        co_return 0;
    }
    co_return co_await peer_count_within(dht, std::chrono::milliseconds(500));
}

}  // namespace

Task<Response> get_peers(Request&, const SharedState& state) {
    auto g = co_await state->read();
    auto connected = co_await connected_peers(g->dht);
    mw_core::json::Json peers = mw_core::json::Json::array();
    for (const auto& e : g->peers->known_peers) {
        auto [id, base] = peer_entry_parts(e);
        peers.push_back(mw_core::json::Json{{"addr", base}, {"p2p_id", peer_entry_p2p_id(e)}, {"peer_id", id}});
    }
    mw_core::json::Json j = {{"bootstrap_peers", g->config.bootstrap_peers},
                             {"connected", connected},
                             {"discovered_peers", g->peers->known_peers},
                             {"known_addresses", g->peers->known_peers.size()},
                             {"peers", std::move(peers)}};
    co_return json_answer(200, j);
}

namespace {

// What this node tells other daemons: the entries they may see, and its own cache adverts.
}  // namespace

Task<Response> peer_exchange(Request& req, const SharedState& state) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    auto g = co_await state->read();
    PeerExchangeResponse answer{
        g->identity.peer_id().to_string(),
        choose_exchange_answer(exchange_visible_peers(g->peers->known_peers, g->peers->exchange_peers, req.client.ip),
                               kMaxExchangeAnswerPeers, rng()),
        local_cache_adverts(*g)};
    co_return json_answer(200, answer.to_json_value());
}

Task<Response> resolve_peer(Request& req, const SharedState& state) {
    const auto& identifier = req.param("identifier");
    auto g = co_await state->read();
    std::optional<mw_core::PeerId> id = g->config.resolve_peer(identifier);
    if (!id) {
        auto own = g->identity.peer_id();
        if (auto name = mw_core::identity::load_display_name();
            name && mw_core::PeerName{*name, own}.short_tag() == identifier)
            id = own;
    }
    if (!id) co_return Response::bare(404);
    mw_core::json::Json j = {{"peer_id", id->to_string()}, {"resolved_from", identifier}};
    co_return json_answer(200, j);
}

}  // namespace marrowfen::api
