#pragma once
// Peer gossip and mesh upkeep: asking the bootstrap peers for the peers and cache adverts they
// know, pruning entries nobody confirms, and redialling the bootstrap peers when the node has
// too few connections.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
// True when the entry was new.
bool confirm_known_peer(AppState& state, const std::string& canonical_entry,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The same, with the position of the listed entry on the same listener already looked up.
bool confirm_known_peer(AppState& state, const std::string& canonical_entry, std::optional<size_t> listed_at,
                        std::chrono::steady_clock::time_point now);

// Merges one bootstrap peer's answer into the state (caller holds the write lock): the entries it
// tells (as exchange-only), the asked bootstrap entry tagged with the answering node's id and this
// node's own entry (both confirmed), and its cache adverts.
void merge_exchange_answer(AppState& state, std::string_view asked, const std::optional<std::string>& own_entry,
                           const PeerExchangeResponse& answer,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// One turn asks ceil(n / kSeedRounds) of the n bootstrap entries, taking them in turn from
// `cursor` (which it moves on): each is asked at least once every kSeedRounds turns, and children
// that start at a random cursor share their seeds' load instead of each asking every seed.
inline constexpr size_t kSeedRounds = 8;
std::vector<std::string> bootstrap_to_ask(const std::vector<std::string>& bootstrap, size_t& cursor);

// Asks the bootstrap peers in turn (all of them without a cursor, else those `bootstrap_to_ask`
// gives); true when at least one answer was merged.
boost::asio::awaitable<bool> exchange(SharedState state, size_t* cursor = nullptr);


inline constexpr std::chrono::seconds kPeerStaleAfter{1800};
// Drops entries unconfirmed for `stale_after` that are not bootstrap peers; the caller holds the
// write lock. Gives the number removed.
size_t prune_stale_known_peers(AppState& state, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
                               std::chrono::seconds stale_after = kPeerStaleAfter);

// The node's connection count; 0 when there is no node, it has ended, or it does not answer
// within `wait`.
boost::asio::awaitable<size_t> peer_count_within(const std::shared_ptr<DhtLink>& dht, std::chrono::milliseconds wait);

// One mesh check: when the node has fewer connections than dialable bootstrap entries, redials
// them all. The count is the node loop's own (`DhtLink::connected_peers`), never an answer that
// came too late from a busy loop; the node does not dial again a bootstrap peer it is connected to.
boost::asio::awaitable<void> ensure_dht_mesh(mw_core::config::Config config, std::shared_ptr<DhtLink> dht);

// Entries learnt only from exchange answers are neither trusted with pushes nor passed on until
// this node confirms them itself, so a network whose nodes know one another only through the
// exchange never learns past one hop. Each turn dials a few of them: the connection's identify
// confirms the entry as DHT discovery does. Gives the dialable addresses (transport part only) of
// at most `most` such entries, chosen at random, leaving out those in `skip`; an entry whose node
// id is not the key its transport id embeds is never chosen, so that a dial cannot confirm a false
// node id, nor one that names this node by its id or its advertised address.
// Two: while a network forms, the walks of Kademlia confirm most learnt entries anyway, and each
// of these dials is one more connection on nodes that are busy forming.
inline constexpr size_t kLearntDialsPerTurn = 2;

// An exchange answer tells at most this many entries, a fresh random choice (in list order) for
// each request when more may be told: a seed node that every child asks each half minute would
// otherwise send all 1,024 to each. What is left out reaches the asker on later turns, or through
// the peers it confirms.
inline constexpr size_t kMaxExchangeAnswerPeers = 128;
std::vector<std::string> choose_exchange_answer(std::vector<std::string> visible, size_t most, uint64_t seed);
std::vector<std::string> learnt_peers_to_dial(const AppState& state, size_t most, uint64_t seed,
                                              const std::set<std::string>* skip = nullptr);

// The dial address of an entry as the peer book keys dropped peers: its transport part with
// "/p2p/" when it has one. Nothing for an entry that does not split.
std::optional<std::string> entry_dial_key(std::string_view entry);

// Drops a listed entry for good for `kDroppedFor`: out of the known peers, their seen times and
// the exchange set, and kept out of later exchange answers. Caller holds the write lock.
inline constexpr std::chrono::seconds kDroppedFor{1800};
inline constexpr size_t kMaxDroppedPeers = 4096;
void drop_known_peer(AppState& state, const std::string& entry,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
bool dropped_lately(const AppState& state, std::string_view entry,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Each learnt entry is dialled at most twice: its connection's identify confirms it (kept), or,
// when it is still unconfirmed `grace` after a dial (two turns, and never less than a dial and its
// identify take), it is dialled once more, and dropped when that one is unconfirmed as long. One
// dial that timed out on a loaded node is no proof that nobody is there, and a drop lasts
// `kDroppedFor`. Lives in the gossip task.
inline constexpr std::chrono::seconds kLearntDialGrace{60};
inline constexpr std::chrono::seconds kLeastLearntDialGrace{25};
inline constexpr int kLearntDialTries = 2;
class LearntDials {
public:
    explicit LearntDials(std::chrono::seconds grace = kLearntDialGrace) : grace_(grace) {}
    // At most `most` learnt entries: those due for their second dial first, then ones never
    // dialled, chosen at random (`learnt_peers_to_dial`); each now marked as dialled.
    std::vector<std::string> choose(const AppState& state, size_t most, uint64_t seed,
                                    std::chrono::steady_clock::time_point now);
    // Makes the entries dialled once at least `grace` ago that are still unconfirmed due for
    // their second dial, drops those dialled twice, and forgets the confirmed ones; gives the
    // number dropped. Caller holds the write lock.
    size_t settle(AppState& state, std::chrono::steady_clock::time_point now);
    size_t pending() const { return dialled_.size(); }

private:
    struct Dialled {
        std::chrono::steady_clock::time_point at;
        int tries = 1;
        bool due = false;  // for its next dial
    };
    std::chrono::seconds grace_;
    std::map<std::string, Dialled> dialled_;  // by dial address
};

// The task timings; tests shorten them through MARROWFEN_TEST_GOSSIP_PAUSE_SECS (the 30 s pause,
// and with it a turn: how long an exchange answer is kept and the wait for a learnt entry's
// confirmation) and MARROWFEN_TEST_PEER_STALE_SECS (the stale period), read when the task starts.
struct GossipTimings {
    std::chrono::milliseconds long_pause{30'000};
    std::chrono::milliseconds short_pause{2'000};
    std::chrono::seconds mesh_interval{60};
    std::chrono::seconds stale_after = kPeerStaleAfter;
    std::chrono::seconds learnt_grace = kLearntDialGrace;

    static GossipTimings from_env();
};

// The peer-gossip and mesh task; never returns.
boost::asio::awaitable<void> start_peer_gossip(SharedState state);

}  // namespace marrowfen::api
