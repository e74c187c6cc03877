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

// How many offer look-ups a node starts, whatever the size of the network: a few at once, then one
// every `every`. Each look-up walks the DHT, so one per discovered node would cost every node a
// look-up per node of the network. Nodes that are due wait their turn in order; 900 s stays the
// shortest time between two look-ups of one node.
class LookupBudget {
public:
    using Clock = std::chrono::steady_clock;
    LookupBudget(size_t burst, Clock::duration every, Clock::time_point now);
    // Takes one look-up when one is left at `now`.
    bool take(Clock::time_point now);
    bool available(Clock::time_point now) const;
    // When the next look-up becomes available (`now` or earlier when one is).
    Clock::time_point next(Clock::time_point now) const;

private:
    size_t burst_;
    Clock::duration every_;
    Clock::time_point full_at_;  // when all `burst_` look-ups are available again
};
// Two: a node's first peers (its bootstrap peers) are asked at once. Then one every 5 minutes:
// a look-up walk dials most of the peers it asks in a network larger than a node's connections.
inline constexpr size_t kOfferLookupBurst = 2;
inline constexpr std::chrono::seconds kOfferLookupEvery{300};
// Nodes whose look-up waits; beyond this the oldest is forgotten (its next discovery asks again).
inline constexpr size_t kMaxOfferLookupsWaiting = kMaxOfferQueryTimes;

struct OfferLookupPace {
    size_t burst = kOfferLookupBurst;
    std::chrono::steady_clock::duration every = kOfferLookupEvery;
};

// Reads the node's events one at a time, each applied whole before the next is taken, until the
// node has ended and every queued event was read; then returns. The state's lock is held only
// while one event is applied, never while waiting. Offer look-ups go out at `pace`.
boost::asio::awaitable<void> consume_dht_events(SharedState state, mw_dht::node::DhtNode node, OfferLookupPace pace = {});

}  // namespace marrowfen::api
