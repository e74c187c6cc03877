#pragma once
// The swarm's inner side, shared by its two files: the connections it holds, their coming and going
// (swarm_connections.cpp: listening, dialling, set-up, upkeep), and what runs on them (swarm.cpp:
// streams, identify, ping). Private to the module's sources.
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "detail/asio.hpp"
#include "mw_core/identity.hpp"
#include "mw_p2p/swarm.hpp"
#include "noise.hpp"
#include "yamux.hpp"

namespace mw_p2p {

// The stack's Asio pieces (asio, tcp, Signal, use_nothrow) go unqualified in the swarm's files.
using namespace detail;
using Clock = std::chrono::steady_clock;

namespace detail {

Multiaddr endpoint_addr(const tcp::endpoint& ep);


// The addresses of this host's interfaces of one family, for a listener on the wildcard address.
std::vector<std::string> interface_addresses(bool v6);

// Closes a socket when a deadline passes, unless disarmed first.
class Deadline {
public:
    Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds t, std::function<void()> on_expiry)
        : timer_(std::make_shared<asio::steady_timer>(ex)), armed_(std::make_shared<bool>(true)) {
        timer_->expires_after(t);
        timer_->async_wait([armed = armed_, fn = std::move(on_expiry), timer = timer_](boost::system::error_code ec) {
            if (!ec && *armed) fn();
        });
    }
    ~Deadline() { disarm(); }
    void disarm() {
        *armed_ = false;
        timer_->cancel();
    }
    bool expired() const { return timer_->expiry() <= Clock::now(); }

private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<bool> armed_;
};

}  // namespace detail

struct Connection {
    ConnectionInfo info;
    std::shared_ptr<yamux::Session> session;
    asio::steady_timer ping_timer;
    asio::steady_timer identify_timer;
    bool closed = false;
    // A stream was negotiated on it: the peer kept the connection, so its dial counts as a success.
    bool proven = false;
    std::string dialled;  // the back-off key of the address dialled; empty for inbound connections
    Clock::time_point opened = Clock::now();

    explicit Connection(const asio::any_io_executor& ex) : ping_timer(ex), identify_timer(ex) {}
};

class Swarm::Impl : public std::enable_shared_from_this<Impl> {
public:
    static constexpr const char* log_target = "mw_p2p::swarm";

    Impl(asio::any_io_executor ex, const mw_core::Identity& key, SwarmConfig cfg)
        : strand_(asio::make_strand(ex)),
          key_(key),
          local_(PeerId::from_identity(key)),
          cfg_(std::move(cfg)),
          backoff_(cfg_.dial_backoff),
          trim_timer_(strand_) {}

    asio::any_io_executor strand_;
    mw_core::Identity key_;
    PeerId local_;
    SwarmConfig cfg_;
    bool shut_down_ = false;

    struct Listener {
        std::shared_ptr<tcp::acceptor> acceptor;
        Multiaddr addr;
    };
    std::vector<Listener> listeners_;
    std::map<ConnectionId, std::shared_ptr<Connection>> conns_;
    ConnectionId next_id_ = 1;
    uint32_t pending_incoming_ = 0;
    std::map<std::string, StreamHandler> handlers_;
    std::map<size_t, EventSubscriber> subscribers_;
    size_t next_sub_ = 1;
    // Identify results, most recent first.
    std::list<std::pair<PeerId, IdentifyInfo>> identified_;
    std::unordered_map<PeerId, std::list<std::pair<PeerId, IdentifyInfo>>::iterator> identified_index_;

    DialBackoff backoff_;
    // Armed only while more connections are open than the bound and none may go yet.
    asio::steady_timer trim_timer_;
    bool trim_armed_ = false;
    Clock::time_point trim_at_{};
    uint64_t trim_gen_ = 0;
    std::set<PeerId> kept_;  // never closed for the bound
    // Dials under way, by address: a second dial of the same address waits for the first.
    struct PendingDial {
        explicit PendingDial(const asio::any_io_executor& ex) : done(ex) {}
        Signal done;
        bool finished = false;
    };
    std::map<std::string, std::shared_ptr<PendingDial>> dialing_;
    // This host's interface addresses, for identify and for telling a dial to our own wildcard
    // listener; read again at most every 30 s: identify sends them on every connection, and reading
    // them is a system call and a walk of every interface.
    struct Interfaces {
        std::vector<std::string> v4, v6;
        std::vector<asio::ip::address> ips;
    };
    mutable Interfaces interfaces_;
    mutable std::optional<Clock::time_point> interfaces_at_;

    const Interfaces& interfaces() const;
    void emit(const SwarmEvent& ev);
    std::vector<std::string> protocols() const;
    std::vector<Multiaddr> listen_addrs() const;
    void remember(const PeerId& peer, IdentifyInfo info);
    // Drops an address (keyed without "/p2p/") from what identify told of the peer.
    void forget_listen_addr(const PeerId& peer, const std::string& key);
    uint32_t established_to(const PeerId& peer) const;
    std::shared_ptr<Connection> newest_to(const PeerId& peer) const;

    // ---- listening

    Result<Multiaddr> listen(const Multiaddr& addr);
    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acc);
    static asio::awaitable<void> incoming(std::shared_ptr<Impl> self, tcp::socket sock, Multiaddr remote);

    // ---- connection set-up

    asio::awaitable<Result<noise::Secured>> upgrade(tcp::socket sock, bool dialer, std::optional<PeerId> expected);
    Result<ConnectionInfo> establish(noise::Secured sec, Endpoint endpoint, Multiaddr remote, Multiaddr local);

    // At the incoming limit, the incoming connection idle longest gives way to a new one, once
    // idle for `incoming_room_after`: a peer that only knows this node (a seed, say) can still
    // join, and the one that gave way loses nothing a later dial does not bring back.
    std::shared_ptr<Connection> incoming_to_give_way() const;

    // Two connections to one peer, both idle, do the work of one: the one the peer with the
    // larger id dialled goes, a rule both ends reach alike, so that one of them always stays.
    bool dialled_by_larger(const Connection& c) const;

    // Closes spare connections, and the ones idle longest while more are open than the bound.
    void trim();
    void arm_trim(Clock::time_point at);
    void on_closed(const std::shared_ptr<Connection>& c, std::optional<P2pError> cause);

    // ---- dialling

    static std::string addr_key(const Multiaddr& addr) { return addr.without_peer_id().to_string(); }
    static std::string peer_key(const PeerId& peer) { return "/p2p/" + peer.to_base58(); }

    void proven(Connection& c);
    const std::vector<asio::ip::address>& own_ips() { return interfaces().ips; }

    // Whether a TCP endpoint is one of this node's own listeners.
    bool own_endpoint(asio::ip::address ip, uint16_t port);

    // An open connection this node dialled at exactly this address.
    std::shared_ptr<Connection> dialled_at(const std::string& key) const;

    enum class Verdict { Dial, Existing, Ourselves, BackedOff };
    Verdict judge(const Multiaddr& addr, PeerCondition condition, ConnectionInfo* existing);
    asio::awaitable<Result<ConnectionInfo>> dial(Multiaddr addr, PeerCondition condition);
    asio::awaitable<Result<ConnectionInfo>> dial_inner(const Multiaddr& addr, std::optional<PeerId>& reached);
    asio::awaitable<Result<ConnectionInfo>> dial_peer(PeerId peer, std::vector<Multiaddr> addrs);

    // ---- streams

    static void describe(StreamCore& s, const Connection& c);
    asio::awaitable<Result<Stream>> open_on(std::shared_ptr<Connection> c, std::string protocol, bool keep_alive = true);
    static asio::awaitable<void> inbound_stream(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c,
                                                std::shared_ptr<StreamCore> core);

    // ---- identify

    asio::awaitable<void> send_identify(const Connection& c, Stream& stream);
    static asio::awaitable<void> identify_loop(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c);
    asio::awaitable<void> identify_once(std::shared_ptr<Connection> c);

    // ---- ping

    static asio::awaitable<void> ping_responder(Stream& s);
    static asio::awaitable<void> ping_loop(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c);
};

}  // namespace mw_p2p
