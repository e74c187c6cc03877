#pragma once
// The Kademlia DHT member, "/ipfs/kad/1.0.0" in server mode: it answers PUT_VALUE, GET_VALUE,
// FIND_NODE, ADD_PROVIDER, GET_PROVIDERS and PING, and runs iterative queries (parallelism 3,
// K = 20) for getting and putting records, closest peers and bootstrap. It republishes and
// replicates stored records on its intervals, bootstraps periodically and shortly after new
// routing-table entries, and caches a found record at the nearest peer that lacked it.
//
// The member reaches other peers only through a `Network` (the swarm binding, or an in-memory
// network in tests) and is told about connections through the `on_*` calls. Everything runs on
// the one executor given at construction (the swarm's strand); call it only from there.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mw_p2p/p2p_error.hpp"
#include "mw_p2p/kad/message.hpp"
#include "mw_p2p/kad/record.hpp"
#include "mw_p2p/kad/routing_table.hpp"
#include "mw_p2p/multiaddr.hpp"
#include "mw_p2p/peer_id.hpp"

namespace mw_p2p::kad {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr const char* protocol_name = "/ipfs/kad/1.0.0";

struct Config {
    size_t k = 20;  // bucket size and the number of closest peers a query looks for
    std::chrono::milliseconds pending_timeout = 60s;
    std::chrono::milliseconds query_timeout = 60s;
    std::chrono::milliseconds request_timeout = 10s;  // one peer's answer within a query
    size_t replication_factor = 20;
    size_t parallelism = 3;
    std::chrono::milliseconds record_ttl = 172800s;
    std::chrono::milliseconds replication_interval = 3600s;
    std::chrono::milliseconds publication_interval = 79200s;
    std::chrono::milliseconds provider_ttl = 172800s;
    size_t cache_peers = 1;  // 0 turns record caching off
    std::optional<std::chrono::milliseconds> bootstrap_interval = 300s;
    // A bootstrap walks a bucket (other than the own id's) at most once in this time, as
    // Kademlia refreshes a bucket no lookup touched for an hour; unset, every bootstrap walks
    // every bucket.
    std::optional<std::chrono::milliseconds> bucket_refresh_interval = 3600s;
    std::optional<std::chrono::milliseconds> bootstrap_throttle = 500ms;
    size_t max_inbound_streams_per_peer = 32;
};

using QueryId = uint64_t;

namespace events {
// One record found by a get-record query: from the local store (no peer) or from a peer.
struct FoundRecord {
    QueryId id;
    std::optional<PeerId> peer;
    Record record;
};
// The get-record query ended after finding at least one record.
struct GetRecordFinished {
    QueryId id;
};
struct GetRecordNotFound {
    QueryId id;
    Bytes key;
};
// The query ended otherwise; `reason` is "Timeout".
struct GetRecordFailed {
    QueryId id;
    Bytes key;
    std::string reason;
};
struct PutRecordResult {
    QueryId id;
    Bytes key;
    size_t stored_at;  // peers that confirmed
    bool timed_out;
};
struct ClosestPeers {
    QueryId id;
    Bytes key;
    std::vector<PeerId> peers;  // nearest first
    bool timed_out;
};
struct BootstrapFinished {
    QueryId id;
};
struct RoutingUpdated {
    PeerId peer;
    bool is_new;
};
struct InboundRequest {
    PeerId peer;
    MessageType type;
};
}  // namespace events

using Event = std::variant<events::FoundRecord, events::GetRecordFinished, events::GetRecordNotFound,
                           events::GetRecordFailed, events::PutRecordResult, events::ClosestPeers,
                           events::BootstrapFinished, events::RoutingUpdated, events::InboundRequest>;

enum class BootstrapError { NoKnownPeers };

// How the member reaches other peers.
class Network {
public:
    virtual ~Network() = default;
    // Sends one request to the peer (dialling `addrs` when not connected) and gives its answer.
    // ADD_PROVIDER has no answer: success gives an empty PING message.
    virtual asio::awaitable<Result<Message>> request(PeerId peer, std::vector<Multiaddr> addrs, Message msg,
                                                     std::chrono::milliseconds timeout) = 0;
    virtual bool is_connected(const PeerId& peer) const = 0;
    // Our own dialable addresses, for answers naming ourselves.
    virtual std::vector<Multiaddr> local_addrs() const = 0;
};

// Outcome of one inbound request.
struct Reply {
    std::optional<Message> response;
    bool close = false;  // refused: the stream is to be closed
};

class Kademlia {
public:
    // `store` and `network` must outlive the member.
    Kademlia(asio::any_io_executor executor, PeerId local, RecordStore& store, Network& network, Config config = {});
    ~Kademlia();
    Kademlia(const Kademlia&) = delete;
    Kademlia& operator=(const Kademlia&) = delete;

    // Events are delivered on the executor, after the call that caused them has returned.
    void set_event_handler(std::function<void(const Event&)> handler);

    // Stores the record here (publisher: us, expiry: the record time-to-live unless set) and then
    // at the closest peers; a quorum of one. Refused when the store refuses it, or when it could
    // never travel in one DHT message.
    std::expected<QueryId, StoreError> put_record(Record record);
    QueryId get_record(Bytes key);
    void remove_record(const Bytes& key);  // from the local store only
    QueryId get_closest_peers(Bytes key);
    std::expected<QueryId, BootstrapError> bootstrap();
    // Makes the address known for the peer (inserting it into the routing table when there is room).
    RoutingTable::Outcome add_address(const PeerId& peer, const Multiaddr& addr);

    // Connection notifications. `dialed` is the address we dialled; absent for inbound connections.
    void on_connection_established(const PeerId& peer, std::optional<Multiaddr> dialed);
    void on_connection_closed(const PeerId& peer, uint32_t remaining);
    void on_dial_failure(const PeerId& peer, const Multiaddr& addr);
    // The peer's protocol list (from identify); a list naming our protocol confirms it.
    void on_remote_protocols(const PeerId& peer, const std::vector<std::string>& protocols);
    // The peer negotiated our protocol on a stream, in either direction.
    void on_protocol_confirmed(const PeerId& peer);

    // Answers one inbound request from `from`.
    Reply handle_request(const PeerId& from, const Message& request);
    // Admission of a new inbound stream from the peer; false when it has too many open.
    bool inbound_stream_opened(const PeerId& peer);
    void inbound_stream_closed(const PeerId& peer);

    const RoutingTable& routing_table() const;
    RecordStore& store();
    const Config& config() const;
    const PeerId& local_peer() const;
    size_t running_queries() const;
    // A bootstrap walk is under way.
    bool bootstrapping() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

std::string_view debug_name(BootstrapError e);

}  // namespace mw_p2p::kad
