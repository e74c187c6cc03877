// The Kademlia behaviour's state, shared by its query walks (kademlia.cpp) and the answers to
// other peers' requests (kademlia_requests.cpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mw_p2p/kad/clock.hpp"
#include "mw_p2p/kad/kademlia.hpp"
#include "mw_p2p/kad/key.hpp"

namespace mw_p2p::kad {

inline constexpr const char* log_target = "mw_p2p::kad";

inline Multiaddr strip_p2p(const Multiaddr& a) { return a.without_peer_id(); }

class Kademlia::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(asio::any_io_executor ex, PeerId local, RecordStore& store, Network& net, Config cfg)
        : ex_(std::move(ex)),
          local_(std::move(local)),
          store_(store),
          net_(net),
          cfg_(cfg),
          table_(local_, cfg.k, cfg.pending_timeout),
          auto_bootstrap_timer_(ex_) {}

    void start();
    void stop();

    // ---- iterative queries ----
    enum class PeerStateKind { NotContacted, Waiting, Succeeded, Failed, Unresponsive };
    struct PeerState {
        PeerId peer;
        std::vector<Multiaddr> addrs;
        PeerStateKind state = PeerStateKind::NotContacted;
        Instant deadline{};
    };
    enum class Outcome { Finished, Timeout, Stopped };
    struct Query {
        QueryId id;
        KeyBytes target;
        Message request;
        Instant deadline;
        std::map<Distance, PeerState> peers;
        // The peers asked and not answered yet (at most the walk's width): a wake reads these
        // rather than every peer the walk knows.
        std::vector<PeerState*> waiting;
        // Every peer nearer than this one was asked already: the next to ask is here or after it.
        std::map<Distance, PeerState>::iterator next_ask;
        bool stalled = false;
        size_t no_progress = 0;
        bool done = false;
        MemberTimer wake;
        std::function<void(const PeerId&, const Message&)> on_response;
        Query(asio::any_io_executor ex) : wake(ex) {}
    };

    std::shared_ptr<Query> new_query(QueryId id, const Bytes& key_preimage, Message request);
    asio::awaitable<Outcome> iterate(std::shared_ptr<Query> q);
    void launch(const std::shared_ptr<Query>& q, PeerState& p, Instant now);
    void fill_width(const std::shared_ptr<Query>& q, size_t& waiting, size_t allowed, bool& more, Instant now);
    void add_closer(Query& q, const std::vector<KadPeer>& peers);
    std::vector<PeerId> closest_succeeded(const Query& q) const;
    std::vector<std::pair<PeerId, std::vector<Multiaddr>>> closest_succeeded_with_addrs(const Query& q) const;
    // Sends PUT_VALUE of the record to each peer at once; gives the number that confirmed.
    asio::awaitable<size_t> put_to(std::vector<std::pair<PeerId, std::vector<Multiaddr>>> peers, WireRecord rec,
                                   Instant deadline);

    asio::awaitable<void> run_get(QueryId id, Bytes key, bool found_local);
    asio::awaitable<void> run_put(QueryId id, Record record);
    asio::awaitable<void> run_closest(QueryId id, Bytes key);
    asio::awaitable<void> run_bootstrap(QueryId id);
    asio::awaitable<std::vector<PeerId>> closest_peers(QueryId id, Bytes key, bool* timed_out);

    // ---- periodic work ----
    asio::awaitable<void> periodic_bootstrap();
    asio::awaitable<void> replication_job();
    asio::awaitable<void> publication_job();
    asio::awaitable<void> replicate(std::vector<Record> records);
    std::optional<PeerId> random_id_in_bucket(int bucket);
    void schedule_auto_bootstrap();
    void expire_now();

    // ---- helpers ----
    void emit(Event e);
    KadPeer kad_peer(const RoutingEntry& e) const;
    std::vector<KadPeer> closer_peers_for(const Bytes& key, const PeerId& requester);
    void confirm(const PeerId& peer);
    void routing_event(const PeerId& peer, RoutingTable::Outcome o);
    Instant now() const { return MemberClock::now(); }
    asio::awaitable<void> sleep(std::chrono::milliseconds d);

    asio::any_io_executor ex_;
    PeerId local_;
    RecordStore& store_;
    Network& net_;
    Config cfg_;
    RoutingTable table_;
    std::function<void(const Event&)> handler_;
    QueryId next_id_ = 1;
    size_t running_ = 0;
    bool stopped_ = false;
    size_t bootstraps_running_ = 0;
    std::map<int, Instant> bucket_refreshed_;  // by bucket index: the last refresh walk
    MemberTimer auto_bootstrap_timer_;
    std::vector<std::shared_ptr<MemberTimer>> sleepers_;
    std::vector<Query*> active_;

    struct Connected {
        uint32_t connections = 0;
        bool confirmed = false;
        std::optional<Multiaddr> dialed;
    };
    std::unordered_map<PeerId, Connected> connected_;
    std::unordered_map<PeerId, size_t> inbound_streams_;
};

}  // namespace mw_p2p::kad
