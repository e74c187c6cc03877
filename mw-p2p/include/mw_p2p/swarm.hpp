#pragma once
// The swarm: TCP listeners and dials, each connection upgraded with multistream-select, Noise and
// Yamux; connection limits, idle time-out, identify and ping; stream handlers by protocol id.
//
// Threading and io_context model: the swarm runs every task of its own on one strand of the
// executor it is given (so an io_context run by a thread pool is fine). Call every member function
// and use every Stream from coroutines spawned on `executor()`, e.g.
//     asio::co_spawn(swarm.executor(), task(swarm), asio::detached);
// Event subscribers and inbound stream handlers are invoked on that strand. A handler stored here
// may be a capturing lambda (the swarm keeps the std::function alive for the handler's run), but
// a coroutine lambda passed straight to co_spawn must not capture: its captures die with it. GCC 12
// also miscompiles co_await inside a conditional expression (`a ? co_await x : y`): avoid it. Construct and destroy
// the Swarm there too, or while the io_context is not running.
//
// Inbound streams: `set_stream_handler("/ipfs/kad/1.0.0", h)` makes the protocol accepted in
// negotiation and advertised in identify; every inbound stream negotiated to it becomes one task
// `h(stream)` on the strand. Outbound: `open_stream(peer, protocol)` negotiates the protocol on a
// new stream of an established connection to the peer (dialling the peer's known addresses when
// there is none).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mw_p2p/dial_backoff.hpp"
#include "mw_p2p/p2p_error.hpp"
#include "mw_p2p/multiaddr.hpp"
#include "mw_p2p/peer_id.hpp"
#include "mw_p2p/stream.hpp"

namespace mw_core::identity { class Identity; }

namespace mw_p2p {

inline constexpr const char* identify_protocol = "/ipfs/id/1.0.0";
inline constexpr const char* identify_push_protocol = "/ipfs/id/push/1.0.0";
inline constexpr const char* ping_protocol = "/ipfs/ping/1.0.0";

// The refusal of a connection to a peer that already holds the most allowed: two nodes that dial
// each other at once meet it as a matter of course, and the peer stays connected.
inline constexpr const char* too_many_to_peer = "too many connections to the peer";
// Dials refused before any packet: to this node's own listener, and while a failure's wait lasts.
inline constexpr const char* dial_to_self = "cannot dial ourselves";
inline constexpr const char* dial_backed_off = "dial backed off";

// When a dial goes ahead. `Disconnected`: a dial to a peer already connected (by the address's
// "/p2p/" id, or at an address this node dialled before) gives that connection. `NotAtAddress`:
// only a connection this node dialled at that very address is taken, so that a dial proves where
// a peer listens even when the peer is connected already (it dialled us). Under both, dials of one
// address at the same time share one attempt. `Always`: a new connection every time.
enum class PeerCondition { Disconnected, NotAtAddress, Always };

// Absent means no limit.
struct ConnectionLimits {
    std::optional<uint32_t> max_pending_incoming = 32;
    std::optional<uint32_t> max_established_incoming = 128;
    std::optional<uint32_t> max_established_per_peer = 3;  // both directions together
};

struct SwarmConfig {
    std::string protocol_version = "/marrowfen/1.0.0";
    std::string agent_version = "marrowfen/1.0.0";
    ConnectionLimits limits;
    // A connection without open streams (identify and ping aside) is closed after this long.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
    // Above `trim_above` connections (0: no bound), the ones no stream keeps busy and older than
    // `trim_grace` are closed, idle longest first, down to `trim_to`: what a node holds open stays
    // the same however large the network grows, and the idle timeout keeps its meaning below it.
    // With a bound, a second connection to a peer, idle past the grace, goes at any count.
    size_t trim_above = 0;
    size_t trim_to = 0;
    std::chrono::milliseconds trim_grace = std::chrono::seconds(60);
    // At the incoming limit, an incoming connection idle at least this long (the one idle longest,
    // never a kept peer's) is closed for a new one instead of refusing it; 0: always refused.
    std::chrono::milliseconds incoming_room_after{0};
    std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
    std::chrono::milliseconds ping_timeout = std::chrono::seconds(20);
    std::chrono::milliseconds identify_interval = std::chrono::seconds(300);
    // TCP connect plus negotiation, Noise and Yamux set-up must finish within this.
    std::chrono::milliseconds upgrade_timeout = std::chrono::seconds(20);
    size_t identify_cache_size = 100;  // peers whose listen addresses are remembered
    // Waits after failed dials, per address, per peer and per address expected to hold a peer. A
    // dialled connection the peer closes before any stream was negotiated on it counts as failed.
    BackoffSettings dial_backoff;
    int listen_backlog = 1024;

    // The node's settings: agent "marrowfen/1.0.0 api/{api_port}".
    static SwarmConfig for_node(uint16_t api_port);
};

enum class Endpoint { Dialer, Listener };

struct ConnectionInfo {
    ConnectionId id = 0;
    PeerId peer;          // authenticated by the Noise handshake
    Multiaddr remote_addr;  // without "/p2p/"
    Multiaddr local_addr;
    Endpoint endpoint = Endpoint::Dialer;
};

// What a peer told about itself in identify.
struct IdentifyInfo {
    std::string protocol_version;
    std::string agent_version;
    std::vector<Multiaddr> listen_addrs;  // addresses with unknown protocols are dropped
    std::optional<Multiaddr> observed_addr;
    std::vector<std::string> protocols;
};

namespace event {
struct ConnectionEstablished {
    ConnectionInfo info;
    uint32_t num_established;  // to this peer, this one included
};
struct ConnectionClosed {
    ConnectionInfo info;
    uint32_t num_established;  // to this peer, remaining
    std::optional<P2pError> cause;  // absent for a local, orderly close
};
struct IncomingConnectionError {
    Multiaddr remote_addr;
    P2pError error;
};
struct OutgoingConnectionError {
    std::optional<PeerId> peer;
    Multiaddr addr;
    P2pError error;
    // With PeerMismatch: the peer that answered at the address instead (authenticated).
    std::optional<PeerId> reached;
};
struct IdentifyReceived {
    PeerId peer;
    ConnectionId connection;
    IdentifyInfo info;
};
struct PingResult {
    PeerId peer;
    ConnectionId connection;
    Result<std::chrono::microseconds> rtt;
};
struct NewListenAddr {
    Multiaddr addr;
};
}  // namespace event

using SwarmEvent = std::variant<event::ConnectionEstablished, event::ConnectionClosed,
                                event::IncomingConnectionError, event::OutgoingConnectionError,
                                event::IdentifyReceived, event::PingResult, event::NewListenAddr>;

using StreamHandler = std::function<asio::awaitable<void>(Stream)>;
using EventSubscriber = std::function<void(const SwarmEvent&)>;

class Swarm {
public:
    // `transport_key`: the Ed25519 key pair that authenticates this node (its peer id is the
    // stack's peer id of the public key).
    Swarm(asio::any_io_executor executor, const mw_core::identity::Identity& transport_key, SwarmConfig config);
    ~Swarm();  // closes listeners and connections
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;

    // The strand on which all of the swarm runs.
    asio::any_io_executor executor() const;
    const PeerId& local_peer_id() const;
    const SwarmConfig& config() const;

    // Starts a listener on "/ip4|ip6/{addr}/tcp/{port}" (port 0 picks one). Gives the bound address.
    Result<Multiaddr> listen(const Multiaddr& addr);
    std::vector<Multiaddr> listen_addrs() const;

    // Dials one address (ip4/ip6/dns/dns4/dns6 + tcp, optionally "/p2p/{id}"). With "/p2p/", a
    // connection authenticating another id is closed and the dial fails with PeerMismatch. Never
    // dials this node itself (its id, or its own listener), nor an address or peer whose wait after
    // a failure lasts: those fail at once with `dial_to_self` or `dial_backed_off`, without an event.
    asio::awaitable<Result<ConnectionInfo>> dial(Multiaddr addr, PeerCondition condition = PeerCondition::Disconnected);
    // The refusal `dial` would give at once (`dial_to_self`, `dial_backed_off`); nothing when it
    // would use a connection or go out.
    std::optional<P2pError> dial_refusal(const Multiaddr& addr, PeerCondition condition = PeerCondition::Disconnected);
    // Until when a failure keeps `addr` (with its peer, when it names one) from being dialled;
    // nothing when it may be dialled now.
    std::optional<std::chrono::steady_clock::time_point> dial_held_until(const Multiaddr& addr) const;
    // Peers whose connections the bound never closes (a spare second connection still goes);
    // replaces the set given before. Call on the swarm's strand.
    void set_kept_peers(std::set<PeerId> peers);
    // An established connection to the peer, or a dial of its addresses in order: those identify
    // learnt first, then `addrs`. Stops at the first that connects. When every address was tried
    // and failed, the peer itself waits before it is dialled again.
    asio::awaitable<Result<ConnectionInfo>> dial_peer(PeerId peer, std::vector<Multiaddr> addrs = {});

    // A new stream to the peer negotiated to `protocol` (Unsupported when the peer refuses it).
    asio::awaitable<Result<Stream>> open_stream(PeerId peer, std::string protocol);
    asio::awaitable<Result<Stream>> open_stream_on(ConnectionId connection, std::string protocol);

    void set_stream_handler(std::string protocol, StreamHandler handler);
    void remove_stream_handler(const std::string& protocol);
    // Every protocol accepted inbound (identify and ping included), as advertised.
    std::vector<std::string> protocols() const;

    // Subscribers run synchronously on the strand for every event; they must not block.
    size_t subscribe(EventSubscriber subscriber);
    void unsubscribe(size_t id);

    std::vector<ConnectionInfo> connections() const;
    bool is_connected(const PeerId& peer) const;
    // Distinct peers with at least one connection.
    size_t connected_peer_count() const;
    void disconnect(const PeerId& peer);
    void close_connection(ConnectionId id);

    // Cached identify results (at most `identify_cache_size` peers).
    std::optional<IdentifyInfo> identify_info(const PeerId& peer) const;

    // Closes listeners and connections; the swarm accepts nothing afterwards.
    void shutdown();

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mw_p2p
