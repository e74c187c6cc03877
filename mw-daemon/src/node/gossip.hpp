#pragma once
// Peer gossip and mesh upkeep: asking the bootstrap peers for the peers and cache adverts they
// know, pruning entries nobody confirms, and redialling the bootstrap peers when the node has
// too few connections.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "node/dht_link.hpp"
#include "mw_daemon/node/exchange_answer.hpp"
#include "mw_daemon/http/router.hpp"
#include "mw_core/config.hpp"
#include "mw_core/json_error.hpp"
#include "mw_core/protocol.hpp"

namespace marrowfen::api {

struct AppState;

// This node's signed cache adverts, by key in byte order, at most the first 512.
inline constexpr size_t kMaxExchangeAdverts = 512;
std::vector<mw_core::protocol::CacheAnnouncement> local_cache_adverts(const AppState& state);

// Pushes an entry this node vouches for itself (refreshing its seen time): its text, and the
// listed text it merged into, stop counting as learnt from an exchange. Caller holds the write lock.
void confirm_known_peer(AppState& state, const std::string& canonical_entry,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Merges one bootstrap peer's answer into the state (caller holds the write lock): the entries it
// tells (as exchange-only), the asked bootstrap entry tagged with the answering node's id and this
// node's own entry (both confirmed), and its cache adverts.
void merge_exchange_answer(AppState& state, std::string_view asked, const std::optional<std::string>& own_entry,
                           const PeerExchangeResponse& answer,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Asks every configured bootstrap peer in turn; true when at least one answer was merged.
boost::asio::awaitable<bool> exchange(SharedState state);

inline constexpr std::chrono::seconds kPeerStaleAfter{1800};
// Drops entries unconfirmed for `stale_after` that are not bootstrap peers; the caller holds the
// write lock. Gives the number removed.
size_t prune_stale_known_peers(AppState& state, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
                               std::chrono::seconds stale_after = kPeerStaleAfter);

// The node's connection count; 0 when there is no node, it has ended, or it does not answer
// within `wait`.
boost::asio::awaitable<size_t> peer_count_within(const std::shared_ptr<DhtLink>& dht, std::chrono::milliseconds wait);

// One mesh check: when the node has fewer connections than dialable bootstrap entries, redials
// them all. `peer_count_wait` bounds the wait for the node's count.
boost::asio::awaitable<void> ensure_dht_mesh(mw_core::config::Config config, std::shared_ptr<DhtLink> dht,
                                             std::chrono::milliseconds peer_count_wait = std::chrono::milliseconds(300));

// Entries learnt only from exchange answers are neither trusted with pushes nor passed on until
// this node confirms them itself, so a network whose nodes know one another only through the
// exchange never learns past one hop. Each turn dials a few of them: the connection's identify
// confirms the entry as DHT discovery does. Gives the dialable addresses (transport part only) of
// at most `most` such entries, chosen at random; an entry whose node id is not the key its
// transport id embeds is never chosen, so that a dial cannot confirm a false node id.
inline constexpr size_t kLearntDialsPerTurn = 8;

// An exchange answer tells at most this many entries, a fresh random choice (in list order) for
// each request when more may be told: a seed node that every child asks each half minute would
// otherwise send all 1,024 to each. What is left out reaches the asker on later turns, or through
// the peers it confirms.
inline constexpr size_t kMaxExchangeAnswerPeers = 128;
std::vector<std::string> choose_exchange_answer(std::vector<std::string> visible, size_t most, uint64_t seed);
std::vector<std::string> learnt_peers_to_dial(const AppState& state, size_t most, uint64_t seed);

// The task timings; tests shorten them through MARROWFEN_TEST_GOSSIP_PAUSE_SECS (the 30 s pause)
// and MARROWFEN_TEST_PEER_STALE_SECS (the stale period), read when the task starts.
struct GossipTimings {
    std::chrono::milliseconds long_pause{30'000};
    std::chrono::milliseconds short_pause{2'000};
    std::chrono::seconds mesh_interval{60};
    std::chrono::seconds stale_after = kPeerStaleAfter;

    static GossipTimings from_env();
};

// The peer-gossip and mesh task; never returns.
boost::asio::awaitable<void> start_peer_gossip(SharedState state);

}  // namespace marrowfen::api
