// What the node knows of other nodes: the peer list, the exchange answer for other daemons, and
// name resolution for the remote helper.
#include "http/extract.hpp"
#include "routes/handlers.hpp"
#include "node/gossip.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "routes/table.hpp"
#include "services/peer_book.hpp"
#include "node/dht_link.hpp"
#include "services/state.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "fetch/peer_client.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <memory>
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

struct TagCandidate {
    mw_core::PeerId id;
    std::string host;
    uint16_t api_port = 0;
};

// Known nodes whose id begins with the discriminator of "name#disc", each once, at most 16.
// Entries learnt only from exchange answers are left out: their addresses are not proven.
std::vector<TagCandidate> tag_candidates(std::string_view tag, const PeerBook& book, const mw_core::PeerId& own) {
    std::vector<TagCandidate> out;
    auto hash = tag.rfind('#');
    if (hash == std::string_view::npos || hash == 0) return out;
    std::string disc(tag.substr(hash + 1));
    if (disc.empty() || disc.size() > 64 ||
        !std::all_of(disc.begin(), disc.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return out;
    for (auto& c : disc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& entry : book.known_peers) {
        if (book.exchange_peers.contains(entry)) continue;
        auto split = split_peer_entry(entry);
        if (!split || !split->node_id || fetch::dial_blocked(split->host)) continue;
        auto id = mw_core::PeerId::from_str(*split->node_id);
        if (!id || *id == own || !id->to_string().starts_with(disc)) continue;
        if (std::any_of(out.begin(), out.end(), [&](const TagCandidate& c) { return c.id == *id; })) continue;
        out.push_back({*id, split->host, split->api_port.value_or(7878)});
        if (out.size() == 16) break;
    }
    return out;
}

// What a candidate calls itself on its identity route, when that route gives the candidate's id.
// Claimed, never proven: shown to the user beside the full id, never used to pick a node.
Task<void> ask_claimed_name(TagCandidate c, std::shared_ptr<std::vector<std::optional<std::string>>> names,
                            size_t slot) {
    const fetch::PeerClient client(std::chrono::seconds(3));
    auto answer = co_await client.get(c.host, c.api_port, "/api/id");
    if (!answer || !answer->ok()) co_return;
    auto doc = nlohmann::json::parse(answer->body, nullptr, false);
    if (!doc.is_object()) co_return;
    auto pid = doc.find("peer_id");
    auto name = doc.find("peer_name");
    if (pid == doc.end() || !pid->is_string() || name == doc.end() || !name->is_string()) co_return;
    if (pid->get<std::string>() != c.id.to_string()) co_return;
    (*names)[slot] = mw_core::log_excerpt(name->get<std::string>(), 128);
}

// The candidates' claimed names, asked of all at once.
Task<std::vector<std::optional<std::string>>> claimed_names(const std::vector<TagCandidate>& candidates) {
    auto names = std::make_shared<std::vector<std::optional<std::string>>>(candidates.size());
    if (candidates.empty()) co_return *names;
    auto ex = co_await boost::asio::this_coro::executor;
    using Op = decltype(boost::asio::co_spawn(ex, ask_claimed_name(candidates[0], names, 0), boost::asio::deferred));
    std::vector<Op> ops;
    for (size_t i = 0; i < candidates.size(); ++i)
        ops.push_back(boost::asio::co_spawn(ex, ask_claimed_name(candidates[i], names, i), boost::asio::deferred));
    auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
    auto waited = group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)co_await std::move(waited);
    co_return *names;
}

// The answer for a tag this node has not pinned: the nodes that may be meant, each by its full
// id, and how to pin one. A name tag is 16 bits of an id, which anyone can grind: only the user,
// who can compare the full id with its owner, picks one.
Response unpinned_answer(const std::string& tag, const std::vector<TagCandidate>& candidates,
                         const std::vector<std::optional<std::string>>& names) {
    auto list = nlohmann::ordered_json::array();
    for (size_t i = 0; i < candidates.size(); ++i) {
        nlohmann::ordered_json c;
        c["peer_id"] = candidates[i].id.to_string();
        c["peer_name"] = names[i] ? nlohmann::ordered_json(*names[i]) : nlohmann::ordered_json(nullptr);
        list.push_back(std::move(c));
    }
    nlohmann::ordered_json j;
    j["error"] = fmt::format("'{}' names no peer this node has pinned", tag);
    j["candidates"] = std::move(list);
    j["hint"] = fmt::format(
        "names are claims, not proof: check the full peer id with the node's owner, then pin it with "
        "`marrowfen peer alias {} <peer_id>` and restart the daemon, or use the full peer id in the URL",
        tag);
    auto body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return Response::json_text(404, std::move(body));
}

}  // namespace

Task<Response> get_peers(Request&, const SharedState& state) {
    auto g = co_await state->read();
    const auto dht = g->dht;
    const auto bootstrap = g->config.bootstrap_peers;
    const auto known = g->peers->known_peers;
    g.release();  // the node loop is asked without the lock
    auto connected = co_await connected_peers(dht);
    mw_core::json::Json peers = mw_core::json::Json::array();
    for (const auto& e : known) {
        auto [id, base] = peer_entry_parts(e);
        peers.push_back(mw_core::json::Json{{"addr", base}, {"p2p_id", peer_entry_p2p_id(e)}, {"peer_id", id}});
    }
    mw_core::json::Json j = {{"bootstrap_peers", bootstrap},
                             {"connected", connected},
                             {"discovered_peers", known},
                             {"known_addresses", known.size()},
                             {"peers", std::move(peers)}};
    co_return json_answer(200, j);
}

namespace {

// What this node tells other daemons: the entries they may see, and its own cache adverts.
}  // namespace

Task<Response> peer_exchange(Request& req, const SharedState& state) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const auto scope = static_cast<size_t>(exchange_scope(req.client.ip));
    const auto now = std::chrono::steady_clock::now();
    auto g = co_await state->read();
    const auto cache = g->peers->exchange_answers;
    // Kept for a gossip turn: every child asks about once a turn.
    static const auto kept_for = GossipTimings::from_env().long_pause;
    if (auto body = cache->get(scope, now, kept_for)) co_return Response::json_text(200, std::move(*body));
    PeerExchangeResponse answer{
        g->identity.peer_id().to_string(),
        choose_exchange_answer(exchange_visible_peers(g->peers->known_peers, g->peers->exchange_peers, req.client.ip),
                               kMaxExchangeAnswerPeers, rng()),
        local_cache_adverts(*g)};
    g.release();
    auto body = answer.to_json_value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    cache->put(scope, body, now);
    co_return Response::json_text(200, std::move(body));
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
    if (!id) {
        // Not pinned: what the network says about the tag is shown, never followed.
        auto candidates = tag_candidates(identifier, *g->peers, g->identity.peer_id());
        g.release();
        if (candidates.empty()) co_return Response::bare(404);
        auto names = co_await claimed_names(candidates);
        co_return unpinned_answer(identifier, candidates, names);
    }
    if (!id) co_return Response::bare(404);
    mw_core::json::Json j = {{"peer_id", id->to_string()}, {"resolved_from", identifier}};
    co_return json_answer(200, j);
}

}  // namespace marrowfen::api
