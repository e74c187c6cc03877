#pragma once
// The answer of GET /api/peers/exchange, as one node sends it and another reads it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mw_core/json_error.hpp"
#include "mw_core/protocol.hpp"

namespace marrowfen::api {

struct PeerExchangeResponse {
    std::string peer_id;
    std::vector<std::string> peers;
    std::vector<mw_core::protocol::CacheAnnouncement> caches;

    nlohmann::ordered_json to_json_value() const;
    // "peer_id" and "peers" required, "caches" defaults to empty, other keys ignored, a repeated
    // key refused.
    static std::expected<PeerExchangeResponse, mw_core::json::JsonError> from_json(std::string_view text);
};

// An exchange answer as received: the record, or else a plain JSON array of entries (no node id,
// no caches). Nothing when it is neither.
std::optional<PeerExchangeResponse> read_exchange_answer(std::string_view body);

}  // namespace marrowfen::api
