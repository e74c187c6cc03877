#include "mw_daemon/node/exchange_answer.hpp"

#include "mw_core/json.hpp"

namespace marrowfen::api {

nlohmann::ordered_json PeerExchangeResponse::to_json_value() const {
    auto caches_json = nlohmann::ordered_json::array();
    for (const auto& a : caches) caches_json.push_back(a.to_json_value());
    auto o = nlohmann::ordered_json::object();
    o["peer_id"] = peer_id;
    o["peers"] = peers;
    o["caches"] = std::move(caches_json);
    return o;
}

std::expected<PeerExchangeResponse, mw_core::json::JsonError> PeerExchangeResponse::from_json(std::string_view text) {
    MW_TRY(doc, mw_core::json::parse_strict(text));
    MW_TRY(r, mw_core::json::ObjectReader::of(doc, "PeerExchangeResponse"));
    MW_TRY(peer_id, r.req<std::string>("peer_id"));
    MW_TRY(peers, r.req<std::vector<std::string>>("peers"));
    MW_TRY(caches, r.or_default<std::vector<mw_core::protocol::CacheAnnouncement>>("caches"));
    return PeerExchangeResponse{std::move(peer_id), std::move(peers), std::move(caches)};
}

std::optional<PeerExchangeResponse> read_exchange_answer(std::string_view body) {
    if (auto full = PeerExchangeResponse::from_json(body)) return std::move(*full);
    auto doc = mw_core::json::parse_strict(body);
    if (!doc) return std::nullopt;
    auto list = mw_core::json::read<std::vector<std::string>>(*doc);
    if (!list) return std::nullopt;
    return PeerExchangeResponse{{}, std::move(*list), {}};
}

}  // namespace marrowfen::api
