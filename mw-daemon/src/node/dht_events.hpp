#pragma once
// The one reader of the peer-to-peer node's events: discovered peers become known-peer entries
// (and lead to a look-up of their compute offer), offers found in the DHT become registered
// workers, and blob and collection records become seeders and providers.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mw_daemon/http/router.hpp"
#include "mw_core/identity.hpp"

namespace mw_dht::node {
class DhtNode;
}

namespace marrowfen::api {

// When each node's compute offer was last asked for, by node id text.
using OfferQueryTimes = std::map<std::string, std::chrono::steady_clock::time_point>;
inline constexpr std::chrono::seconds kOfferQueryInterval{900};
inline constexpr size_t kMaxOfferQueryTimes = 4096;

// False for this node itself and for a node asked less than 900 s ago; otherwise records `now`
// for it (first forgetting every entry once 4096 are held) and gives true.
bool offer_query_due(OfferQueryTimes& times, const mw_core::PeerId& own, const mw_core::PeerId& peer,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Reads the node's events one at a time, each applied whole before the next is taken, until the
// node has ended and every queued event was read; then returns. The state's lock is held only
// while one event is applied, never while waiting.
boost::asio::awaitable<void> consume_dht_events(SharedState state, mw_dht::node::DhtNode node);

}  // namespace marrowfen::api
