#include "mw_p2p/swarm.hpp"

#include <algorithm>
#include <ifaddrs.h>
#include <net/if.h>

#include <fmt/format.h>

#include <list>
#include <map>
#include <unordered_map>

#include "detail/asio.hpp"
#include <boost/asio/ip/v6_only.hpp>
#include "identify.hpp"
#include "multistream.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "noise.hpp"
#include "yamux.hpp"

namespace mw_p2p {

using namespace detail;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* log_target = "mw_p2p::swarm";
constexpr size_t ping_size = 32;

// The cloud metadata address, also mapped into IPv6: no peer lives there, and a name a peer hands
// out may resolve to it.
constexpr const char* metadata_refused = "refused to dial the cloud metadata address";
bool metadata_address(asio::ip::address a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    constexpr asio::ip::address_v4::bytes_type metadata{169, 254, 169, 254};
    return a.is_v4() && a.to_v4().to_bytes() == metadata;
}

Multiaddr endpoint_addr(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    auto ma = Multiaddr::from_ip_port(a.to_string(), ep.port());
    return ma ? *ma : Multiaddr();
}

// The addresses of this host's interfaces of one family, for a listener on the wildcard address.
std::vector<std::string> interface_addresses(bool v6) {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        int fam = i->ifa_addr->sa_family;
        if (fam != (v6 ? AF_INET6 : AF_INET)) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        const void* src = v6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr)
                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
        if (!inet_ntop(fam, src, buf, sizeof buf)) continue;
        std::string s = buf;
        if (v6 && s.rfind("fe80", 0) == 0) continue;  // link-local needs a zone
        out.push_back(s);
    }
    freeifaddrs(list);
    return out;
}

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

}  // namespace

SwarmConfig SwarmConfig::for_node(uint16_t api_port) {
    SwarmConfig c;
    c.agent_version = fmt::format("marrowfen/1.0.0 api/{}", api_port);
    // Kademlia needs no open connection to a peer it lists; what a node keeps open, and pings
    // every 30 s, stays near this however many nodes the network has.
    c.trim_above = 64;
    c.trim_to = 48;
    c.incoming_room_after = std::chrono::seconds(10);
    return c;
}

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

    const Interfaces& interfaces() const {
        const auto now = Clock::now();
        if (!interfaces_at_ || now - *interfaces_at_ > std::chrono::seconds(30)) {
            interfaces_ = {interface_addresses(false), interface_addresses(true), {}};
            for (const auto* list : {&interfaces_.v4, &interfaces_.v6})
                for (const auto& text : *list) {
                    boost::system::error_code ec;
                    auto ip = asio::ip::make_address(text, ec);
                    if (!ec) interfaces_.ips.push_back(ip);
                }
            interfaces_at_ = now;
        }
        return interfaces_;
    }

    void emit(const SwarmEvent& ev) {
        auto subs = subscribers_;
        for (auto& [id, fn] : subs) {
            try {
                fn(ev);
            } catch (const std::exception& e) {
                mw_core::log::warn(log_target, "event subscriber failed: {}", e.what());
            }
        }
    }

    std::vector<std::string> protocols() const {
        std::vector<std::string> out{identify_protocol, identify_push_protocol, ping_protocol};
        for (auto& [p, h] : handlers_) out.push_back(p);
        return out;
    }

    std::vector<Multiaddr> listen_addrs() const {
        std::vector<Multiaddr> out;
        for (auto& l : listeners_) {
            auto t = l.addr.tcp_target();
            bool v6 = t->host_proto == Proto::Ip6;
            if (t->host == "0.0.0.0" || t->host == "::") {
                for (auto& ip : v6 ? interfaces().v6 : interfaces().v4) {
                    auto ma = Multiaddr::from_ip_port(ip, t->port);
                    if (ma) out.push_back(*ma);
                }
            } else {
                out.push_back(l.addr);
            }
        }
        return out;
    }

    void remember(const PeerId& peer, IdentifyInfo info) {
        auto it = identified_index_.find(peer);
        if (it != identified_index_.end()) identified_.erase(it->second);
        identified_.emplace_front(peer, std::move(info));
        identified_index_[peer] = identified_.begin();
        while (identified_.size() > cfg_.identify_cache_size) {
            identified_index_.erase(identified_.back().first);
            identified_.pop_back();
        }
    }

    // Drops an address (keyed without "/p2p/") from what identify told of the peer.
    void forget_listen_addr(const PeerId& peer, const std::string& key) {
        auto it = identified_index_.find(peer);
        if (it == identified_index_.end()) return;
        std::erase_if(it->second->second.listen_addrs, [&](const Multiaddr& a) { return addr_key(a) == key; });
    }

    uint32_t established_to(const PeerId& peer) const {
        uint32_t n = 0;
        for (auto& [id, c] : conns_)
            if (c->info.peer == peer) ++n;
        return n;
    }

    std::shared_ptr<Connection> newest_to(const PeerId& peer) const {
        std::shared_ptr<Connection> best;
        for (auto& [id, c] : conns_)
            if (c->info.peer == peer && !c->session->closed()) best = c;
        return best;
    }

    // ---- listening

    Result<Multiaddr> listen(const Multiaddr& addr) {
        if (shut_down_) return fail(Error::Kind::Closed, "swarm shut down");
        auto t = addr.tcp_target();
        if (!t || (t->host_proto != Proto::Ip4 && t->host_proto != Proto::Ip6) || addr.components().size() != 2)
            return fail(Error::Kind::Invalid, "listen address must be /ip4|ip6/<address>/tcp/<port>: " + addr.to_string());
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(t->host, ec);
        if (ec) return fail(Error::Kind::Invalid, "bad listen address");
        auto acc = std::make_shared<tcp::acceptor>(strand_);
        tcp::endpoint ep(ip, t->port);
        acc->open(ep.protocol(), ec);
        if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && ip.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(cfg_.listen_backlog, ec);
        if (ec) return fail(Error::Kind::Io, fmt::format("listen on {}: {}", addr.to_string(), ec.message()));
        auto bound = endpoint_addr(acc->local_endpoint(ec));
        listeners_.push_back({acc, bound});
        asio::co_spawn(strand_, accept_loop(shared_from_this(), acc), asio::detached);
        auto t2 = bound.tcp_target();
        if (t2->host == "0.0.0.0" || t2->host == "::") {
            for (auto& ip2 : interface_addresses(t2->host_proto == Proto::Ip6)) {
                auto ma = Multiaddr::from_ip_port(ip2, t2->port);
                if (ma) emit(event::NewListenAddr{*ma});
            }
        } else {
            emit(event::NewListenAddr{bound});
        }
        return bound;
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acc) {
        asio::steady_timer backoff(self->strand_);
        while (acc->is_open() && !self->shut_down_) {
            auto [ec, sock] = co_await acc->async_accept(use_nothrow);
            if (ec) {
                if (!acc->is_open() || self->shut_down_) co_return;
                mw_core::log::debug(log_target, "accept failed: {}", ec.message());
                backoff.expires_after(std::chrono::milliseconds(100));
                co_await backoff.async_wait(use_nothrow);
                continue;
            }
            boost::system::error_code e2;
            auto remote = endpoint_addr(sock.remote_endpoint(e2));
            auto lim = self->cfg_.limits.max_pending_incoming;
            if (lim && self->pending_incoming_ >= *lim) {
                sock.close(e2);
                self->emit(event::IncomingConnectionError{remote, Error(Error::Kind::Refused, "too many pending incoming connections")});
                continue;
            }
            ++self->pending_incoming_;
            asio::co_spawn(self->strand_, incoming(self, std::move(sock), remote), asio::detached);
        }
    }

    static asio::awaitable<void> incoming(std::shared_ptr<Impl> self, tcp::socket sock, Multiaddr remote) {
        boost::system::error_code ec;
        auto local = endpoint_addr(sock.local_endpoint(ec));
        auto up = co_await self->upgrade(std::move(sock), false, std::nullopt);
        --self->pending_incoming_;
        Result<ConnectionInfo> r = up ? self->establish(std::move(*up), Endpoint::Listener, remote, local)
                                      : Result<ConnectionInfo>(std::unexpected(up.error()));
        if (!r) {
            mw_core::log::debug(log_target, "incoming connection from {} failed: {}", remote.to_string(),
                                mw_core::sanitize_log(r.error().message));
            self->emit(event::IncomingConnectionError{remote, r.error()});
        }
    }

    // ---- connection set-up

    asio::awaitable<Result<noise::Secured>> upgrade(tcp::socket sock, bool dialer, std::optional<PeerId> expected) {
        auto raw = std::make_unique<TcpDuplex>(std::move(sock));
        TcpDuplex* raw_ptr = raw.get();
        Deadline deadline(strand_, cfg_.upgrade_timeout, [raw_ptr] { raw_ptr->close(); });
        auto timed_out = [&](Error e) {
            if (deadline.expired()) e = Error(Error::Kind::Timeout, "connection upgrade timed out");
            return std::unexpected(std::move(e));
        };
        Result<void> sel;
        const std::vector<std::string> noise_ids{noise::protocol_id}, yamux_ids{yamux::protocol_id};
        if (dialer) {
            sel = co_await multistream::select_dialer(*raw, noise::protocol_id);
        } else {
            auto p = co_await multistream::select_listener(*raw, noise_ids);
            if (!p) sel = std::unexpected(p.error());
        }
        if (!sel) co_return timed_out(sel.error());
        auto sec = co_await noise::handshake(std::move(raw), dialer, key_, expected);
        if (!sec) co_return timed_out(sec.error());
        if (sec->remote.peer == local_) co_return fail(Error::Kind::Handshake, "connected to ourselves");
        if (dialer) {
            sel = co_await multistream::select_dialer(*sec->channel, yamux::protocol_id);
        } else {
            auto p = co_await multistream::select_listener(*sec->channel, yamux_ids);
            if (!p) sel = std::unexpected(p.error());
        }
        if (!sel) {
            sec->channel->close();
            co_return timed_out(sel.error());
        }
        deadline.disarm();
        Result<noise::Secured> done(std::move(*sec));
        co_return done;
    }

    Result<ConnectionInfo> establish(noise::Secured sec, Endpoint endpoint, Multiaddr remote, Multiaddr local) {
        auto refuse = [&](std::string why) -> Result<ConnectionInfo> {
            sec.channel->close();
            return fail(Error::Kind::Refused, std::move(why));
        };
        if (shut_down_) return refuse("swarm shut down");
        auto& lim = cfg_.limits;
        if (lim.max_established_per_peer && established_to(sec.remote.peer) >= *lim.max_established_per_peer)
            return refuse(too_many_to_peer);
        if (endpoint == Endpoint::Listener && lim.max_established_incoming) {
            uint32_t n = 0;
            for (auto& [id, c] : conns_)
                if (c->info.endpoint == Endpoint::Listener && !c->closed && !c->session->closing()) ++n;
            if (n >= *lim.max_established_incoming) {
                auto room = incoming_to_give_way();
                if (!room) return refuse("too many incoming connections");
                mw_core::log::debug(log_target, "closing idle connection {} with {} for a new one: {} incoming",
                                    room->info.id, room->info.peer.to_base58(), n);
                room->session->close();
            }
        }
        auto conn = std::make_shared<Connection>(strand_);
        conn->info = {next_id_++, sec.remote.peer, std::move(remote), std::move(local), endpoint};
        conn->session = std::make_shared<yamux::Session>(strand_, std::move(sec.channel), endpoint == Endpoint::Dialer);
        conns_[conn->info.id] = conn;
        std::weak_ptr<Impl> weak = shared_from_this();
        std::weak_ptr<Connection> wconn = conn;
        conn->session->start(
            [weak, wconn](std::shared_ptr<StreamCore> s) {
                auto self = weak.lock();
                auto c = wconn.lock();
                if (self && c) asio::co_spawn(self->strand_, inbound_stream(self, c, std::move(s)), asio::detached);
            },
            [weak, wconn](std::optional<Error> cause) {
                auto self = weak.lock();
                auto c = wconn.lock();
                if (self && c) self->on_closed(c, std::move(cause));
            },
            nullptr);
        conn->session->set_idle_timeout(cfg_.idle_timeout, [wconn] {
            auto c = wconn.lock();
            if (!c || c->closed) return;
            mw_core::log::debug(log_target, "closing idle connection {} with {}", c->info.id, c->info.peer.to_base58());
            c->session->close();
        });
        uint32_t n = established_to(conn->info.peer);
        mw_core::log::debug(log_target, "connection {} established with {} at {}", conn->info.id,
                            conn->info.peer.to_base58(), conn->info.remote_addr.to_string());
        auto self = shared_from_this();
        asio::co_spawn(strand_, identify_loop(self, conn), asio::detached);
        asio::co_spawn(strand_, ping_loop(self, conn), asio::detached);
        emit(event::ConnectionEstablished{conn->info, n});
        trim();
        return conn->info;
    }

    // At the incoming limit, the incoming connection idle longest gives way to a new one, once
    // idle for `incoming_room_after`: a peer that only knows this node (a seed, say) can still
    // join, and the one that gave way loses nothing a later dial does not bring back.
    std::shared_ptr<Connection> incoming_to_give_way() const {
        if (cfg_.incoming_room_after.count() <= 0) return nullptr;
        const auto latest = Clock::now() - cfg_.incoming_room_after;
        std::shared_ptr<Connection> best;
        Clock::time_point best_since{};
        for (const auto& [id, c] : conns_) {
            if (c->info.endpoint != Endpoint::Listener || c->closed || c->session->closing()) continue;
            if (kept_.contains(c->info.peer)) continue;
            auto since = c->session->idle_since();
            if (!since || *since > latest || (best && *since >= best_since)) continue;
            best = c;
            best_since = *since;
        }
        return best;
    }

    // Two connections to one peer, both idle, do the work of one: the one the peer with the
    // larger id dialled goes, a rule both ends reach alike, so that one of them always stays.
    bool dialled_by_larger(const Connection& c) const {
        return (c.info.endpoint == Endpoint::Dialer) == (c.info.peer < local_);
    }

    // Closes spare connections, and the ones idle longest while more are open than the bound.
    void trim() {
        if (shut_down_ || cfg_.trim_above == 0) return;
        const auto now = Clock::now();
        size_t open = 0;
        // Per peer with more than one connection: how many the smaller id dialled.
        std::map<PeerId, std::pair<size_t, size_t>> per_peer;  // (connections, dialled by the smaller id)
        for (const auto& [id, c] : conns_) {
            if (c->closed || c->session->closed()) continue;
            ++open;
            auto& n = per_peer[c->info.peer];
            ++n.first;
            if (!dialled_by_larger(*c)) ++n.second;
        }
        const bool over = open > cfg_.trim_above;
        auto spare = [&](const Connection& c) {
            const auto& n = per_peer[c.info.peer];
            return n.first > 1 && n.second > 0 && dialled_by_larger(c);
        };
        // (kept unless over, idle since) of those that may go: spare ones first, then idle longest.
        std::vector<std::tuple<bool, Clock::time_point, std::shared_ptr<Connection>>> idle;
        std::optional<Clock::time_point> next;
        bool busy_left = false;
        for (const auto& [id, c] : conns_) {
            if (c->closed || c->session->closed()) continue;
            const bool is_spare = spare(*c);
            if (!is_spare && (!over || kept_.contains(c->info.peer))) continue;
            auto since = c->session->idle_since();
            if (!since) {
                busy_left = true;  // a stream keeps it: looked at again later
                continue;
            }
            const auto may_go = c->opened + cfg_.trim_grace;
            if (may_go > now) {
                next = next ? std::min(*next, may_go) : may_go;
                continue;
            }
            idle.emplace_back(!is_spare, *since, c);
        }
        std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) {
            return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
        });
        size_t closed = 0;
        for (auto& [not_spare, since, c] : idle) {
            if (not_spare && (!over || open - closed <= cfg_.trim_to)) break;
            mw_core::log::debug(log_target, "closing {} connection {} with {}: {} open", not_spare ? "idle" : "spare",
                                c->info.id, c->info.peer.to_base58(), open - closed);
            c->session->close();
            ++closed;
        }
        if (next) arm_trim(*next);
        else if (busy_left) arm_trim(now + cfg_.trim_grace);
    }

    void arm_trim(Clock::time_point at) {
        if (trim_armed_ && trim_at_ <= at) return;
        trim_armed_ = true;
        trim_at_ = at;
        const uint64_t gen = ++trim_gen_;
        trim_timer_.expires_at(at);
        std::weak_ptr<Impl> weak = shared_from_this();
        trim_timer_.async_wait([weak, gen](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self || gen != self->trim_gen_) return;
            self->trim_armed_ = false;
            if (!ec) self->trim();
        });
    }

    void on_closed(const std::shared_ptr<Connection>& c, std::optional<Error> cause) {
        if (c->closed) return;
        c->closed = true;
        c->ping_timer.cancel();
        c->identify_timer.cancel();
        conns_.erase(c->info.id);
        // A peer that closes what we dialled before any stream (its connection limits, say) is not
        // dialled again at once; the usual end of a simultaneous dial, with another connection
        // left, is no failure.
        if (cause && !c->proven && !shut_down_ && c->info.endpoint == Endpoint::Dialer &&
            established_to(c->info.peer) == 0) {
            const auto now = Clock::now();
            backoff_.failed(c->dialled, now);
            backoff_.failed(peer_key(c->info.peer), now);
        }
        if (cause)
            mw_core::log::debug(log_target, "connection {} with {} closed: {}", c->info.id, c->info.peer.to_base58(),
                                mw_core::sanitize_log(cause->message));
        emit(event::ConnectionClosed{c->info, established_to(c->info.peer), std::move(cause)});
    }

    // ---- dialling

    static std::string addr_key(const Multiaddr& addr) { return addr.without_peer_id().to_string(); }
    static std::string peer_key(const PeerId& peer) { return "/p2p/" + peer.to_base58(); }

    void proven(Connection& c) {
        if (c.proven) return;
        c.proven = true;
        if (c.info.endpoint != Endpoint::Dialer) return;
        backoff_.succeeded(c.dialled);
        backoff_.succeeded(peer_key(c.info.peer));
        backoff_.succeeded(c.dialled + peer_key(c.info.peer));
    }

    const std::vector<asio::ip::address>& own_ips() { return interfaces().ips; }

    // Whether a TCP endpoint is one of this node's own listeners.
    bool own_endpoint(asio::ip::address ip, uint16_t port) {
        if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
        for (const auto& l : listeners_) {
            auto t = l.addr.tcp_target();
            if (!t || t->port != port) continue;
            boost::system::error_code ec;
            auto bound = asio::ip::make_address(t->host, ec);
            if (ec || bound.is_v4() != ip.is_v4()) continue;
            if (!bound.is_unspecified()) {
                if (bound == ip) return true;
                continue;
            }
            if (ip.is_loopback() || ip.is_unspecified()) return true;
            for (const auto& mine : own_ips())
                if (mine == ip) return true;
        }
        return false;
    }

    // An open connection this node dialled at exactly this address.
    std::shared_ptr<Connection> dialled_at(const std::string& key) const {
        for (const auto& [id, c] : conns_)
            if (c->info.endpoint == Endpoint::Dialer && !c->closed && !c->session->closed() && c->dialled == key)
                return c;
        return nullptr;
    }

    enum class Verdict { Dial, Existing, Ourselves, BackedOff };

    Verdict judge(const Multiaddr& addr, PeerCondition condition, ConnectionInfo* existing) {
        const auto expected = addr.peer_id();
        if (expected && *expected == local_) return Verdict::Ourselves;
        const auto target = addr.tcp_target();
        if (target && (target->host_proto == Proto::Ip4 || target->host_proto == Proto::Ip6)) {
            boost::system::error_code ec;
            auto ip = asio::ip::make_address(target->host, ec);
            if (!ec && own_endpoint(ip, target->port)) return Verdict::Ourselves;
        }
        const auto key = addr_key(addr);
        if (condition != PeerCondition::Always) {
            auto c = expected && condition == PeerCondition::Disconnected ? newest_to(*expected) : dialled_at(key);
            if (c && expected && c->info.peer != *expected) c = nullptr;
            if (c) {
                *existing = c->info;
                return Verdict::Existing;
            }
        }
        const auto now = Clock::now();
        if (backoff_.held_until(key, now)) return Verdict::BackedOff;
        if (expected && (backoff_.held_until(peer_key(*expected), now) || backoff_.held_until(key + peer_key(*expected), now)))
            return Verdict::BackedOff;
        return Verdict::Dial;
    }

    asio::awaitable<Result<ConnectionInfo>> dial(Multiaddr addr, PeerCondition condition) {
        if (shut_down_) co_return fail(Error::Kind::Closed, "swarm shut down");
        if (!addr.tcp_target()) {
            Error e(Error::Kind::Invalid, "address has no dialable TCP part: " + addr.to_string());
            emit(event::OutgoingConnectionError{addr.peer_id(), addr, e, std::nullopt});
            co_return std::unexpected(e);
        }
        const auto key = addr_key(addr);
        // A dial of the same address under way decides first; after it the verdict may differ.
        for (int round = 0;; ++round) {
            ConnectionInfo existing;
            switch (judge(addr, condition, &existing)) {
                case Verdict::Existing:
                    co_return existing;
                case Verdict::Ourselves:
                    mw_core::log::debug(log_target, "not dialling {}: it is this node", addr.to_string());
                    co_return fail(Error::Kind::Invalid, dial_to_self);
                case Verdict::BackedOff:
                    mw_core::log::debug(log_target, "not dialling {} yet: it failed lately", addr.to_string());
                    co_return fail(Error::Kind::Refused, dial_backed_off);
                case Verdict::Dial:
                    break;
            }
            if (condition == PeerCondition::Always || round >= 2) break;
            auto it = dialing_.find(key);
            if (it == dialing_.end()) break;
            auto pending = it->second;
            if (!pending->finished) co_await pending->done.wait();
        }
        std::shared_ptr<PendingDial> mine;
        if (condition != PeerCondition::Always && !dialing_.contains(key)) {
            mine = std::make_shared<PendingDial>(strand_);
            dialing_[key] = mine;
        }
        std::optional<PeerId> reached;
        auto r = co_await dial_inner(addr, reached);
        if (mine) {
            mine->finished = true;
            mine->done.notify();
            if (auto it = dialing_.find(key); it != dialing_.end() && it->second == mine) dialing_.erase(it);
        }
        if (!r) {
            const auto& e = r.error();
            const auto now = Clock::now();
            // The address holds another peer: only that pairing waits, and long, since the peer
            // asked for is not coming back there by trying again; what identify told of it there
            // is forgotten. A local refusal of a peer already connected, and the swarm's own end,
            // are no failures of the address.
            if (e.kind == Error::Kind::PeerMismatch && addr.peer_id()) {
                backoff_.ruled_out(key + peer_key(*addr.peer_id()), now);
                forget_listen_addr(*addr.peer_id(), key);
            } else if (e.kind != Error::Kind::Closed && !(e.kind == Error::Kind::Refused && e.message == too_many_to_peer)) {
                backoff_.failed(key, now);
            }
            mw_core::log::debug(log_target, "dial {} failed: {}", addr.to_string(), mw_core::sanitize_log(e.message));
            emit(event::OutgoingConnectionError{addr.peer_id(), addr, e, reached});
        }
        co_return r;
    }

    asio::awaitable<Result<ConnectionInfo>> dial_inner(const Multiaddr& addr, std::optional<PeerId>& reached) {
        if (shut_down_) co_return fail(Error::Kind::Closed, "swarm shut down");
        auto target = addr.tcp_target();
        if (!target) co_return fail(Error::Kind::Invalid, "address has no dialable TCP part: " + addr.to_string());
        auto expected = addr.peer_id();
        if (expected && *expected == local_) co_return fail(Error::Kind::Invalid, dial_to_self);
        std::vector<tcp::endpoint> eps;
        if (target->host_proto == Proto::Ip4 || target->host_proto == Proto::Ip6) {
            eps.emplace_back(asio::ip::make_address(target->host), target->port);
            if (metadata_address(eps.back().address())) co_return fail(Error::Kind::Refused, metadata_refused);
        } else {
            tcp::resolver resolver(strand_);
            bool refused = false;
            auto [ec, results] = co_await resolver.async_resolve(target->host, std::to_string(target->port), use_nothrow);
            if (ec) co_return fail(Error::Kind::Io, fmt::format("resolve {}: {}", target->host, ec.message()));
            for (auto& e : results) {
                auto ep = e.endpoint();
                if (target->host_proto == Proto::Dns4 && !ep.address().is_v4()) continue;
                if (target->host_proto == Proto::Dns6 && !ep.address().is_v6()) continue;
                if (own_endpoint(ep.address(), ep.port())) continue;
                if (metadata_address(ep.address())) {
                    refused = true;
                    continue;
                }
                eps.push_back(ep);
            }
            if (eps.empty() && refused) co_return fail(Error::Kind::Refused, metadata_refused);
            if (eps.empty()) co_return fail(Error::Kind::Io, "resolve " + target->host + ": no addresses");
        }
        Error last(Error::Kind::Io, "no address");
        for (auto& ep : eps) {
            tcp::socket sock(strand_);
            {
                Deadline deadline(strand_, cfg_.upgrade_timeout, [&sock] {
                    boost::system::error_code e;
                    sock.close(e);
                });
                auto [ec] = co_await sock.async_connect(ep, use_nothrow);
                if (ec) {
                    last = Error(deadline.expired() ? Error::Kind::Timeout : Error::Kind::Io,
                                 fmt::format("connect {}: {}", addr.to_string(), ec.message()));
                    continue;
                }
            }
            boost::system::error_code ec;
            auto local = endpoint_addr(sock.local_endpoint(ec));
            auto remote = endpoint_addr(ep);
            auto up = co_await upgrade(std::move(sock), true, std::nullopt);
            if (!up) co_return std::unexpected(up.error());
            // Checked here rather than inside the handshake, so that the peer that did answer is
            // known: an address that now holds another node tells that its entry is stale. The
            // connection to the node that is there (authenticated) is kept as any other; the dial
            // of the one asked for fails.
            std::optional<PeerId> other;
            if (expected && up->remote.peer != *expected) other = up->remote.peer;
            auto made = establish(std::move(*up), Endpoint::Dialer, remote, local);
            if (made)
                if (auto it = conns_.find(made->id); it != conns_.end()) it->second->dialled = addr_key(addr);
            if (other) {
                reached = other;
                co_return fail(Error::Kind::PeerMismatch, "peer id mismatch: expected " + expected->to_base58() +
                                                              ", got " + other->to_base58());
            }
            co_return made;
        }
        co_return std::unexpected(last);
    }

    asio::awaitable<Result<ConnectionInfo>> dial_peer(PeerId peer, std::vector<Multiaddr> addrs) {
        if (auto c = newest_to(peer)) co_return c->info;
        if (peer == local_) co_return fail(Error::Kind::Invalid, dial_to_self);
        if (backoff_.held_until(peer_key(peer), Clock::now())) co_return fail(Error::Kind::Refused, dial_backed_off);
        std::vector<Multiaddr> all;
        if (auto it = identified_index_.find(peer); it != identified_index_.end())
            all = it->second->second.listen_addrs;
        all.insert(all.end(), addrs.begin(), addrs.end());
        std::optional<Error> last;
        bool tried = false;
        for (auto& a : all) {
            if (a.peer_id() && *a.peer_id() != peer) continue;
            auto r = co_await dial(a.with_peer_id(peer), PeerCondition::Disconnected);
            if (r) co_return r;
            if (!(r.error().kind == Error::Kind::Refused && r.error().message == dial_backed_off) &&
                r.error().message != dial_to_self)
                tried = true;
            last = r.error();
            if (auto c = newest_to(peer)) co_return c->info;
        }
        if (tried) backoff_.failed(peer_key(peer), Clock::now());
        if (last) co_return std::unexpected(*last);
        co_return fail(Error::Kind::NotConnected, "no address known for peer " + peer.to_base58());
    }

    // ---- streams

    static void describe(StreamCore& s, const Connection& c) {
        s.peer = c.info.peer;
        s.remote_addr = c.info.remote_addr;
        s.connection = c.info.id;
    }

    asio::awaitable<Result<Stream>> open_on(std::shared_ptr<Connection> c, std::string protocol, bool keep_alive = true) {
        if (c->closed) co_return fail(Error::Kind::Closed, "connection closed");
        auto s = co_await c->session->open();
        if (!s) co_return std::unexpected(s.error());
        auto core = *s;
        describe(*core, *c);
        core->keep_alive = keep_alive;
        core->set_timeout(cfg_.upgrade_timeout);
        auto sel = co_await multistream::select_dialer(*core, protocol);
        if (!sel) {
            core->reset();
            co_return std::unexpected(sel.error());
        }
        core->set_timeout(std::chrono::milliseconds(0));
        core->protocol = std::move(protocol);
        proven(*c);
        co_return Stream(core);
    }

    static asio::awaitable<void> inbound_stream(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c,
                                                std::shared_ptr<StreamCore> core) {
        describe(*core, *c);
        core->set_timeout(self->cfg_.upgrade_timeout);
        auto p = co_await multistream::select_listener(*core, self->protocols());
        if (!p) {
            mw_core::log::debug(log_target, "inbound stream from {} refused: {}", c->info.peer.to_base58(),
                                mw_core::sanitize_log(p.error().message));
            core->reset();
            co_return;
        }
        core->set_timeout(std::chrono::milliseconds(0));
        core->protocol = *p;
        self->proven(*c);
        Stream stream(core);
        if (*p == identify_protocol) {
            core->keep_alive = false;
            co_await self->send_identify(*c, stream);
        } else if (*p == identify_push_protocol) {
            // Pushed updates are accepted and not used.
            core->keep_alive = false;
            core->set_timeout(self->cfg_.upgrade_timeout);
            (void)co_await stream.read_length_prefixed(identify::max_message);
        } else if (*p == ping_protocol) {
            core->keep_alive = false;
            co_await ping_responder(stream);
        } else {
            auto it = self->handlers_.find(*p);
            if (it == self->handlers_.end()) {
                stream.reset();
                co_return;
            }
            auto handler = it->second;
            try {
                co_await handler(std::move(stream));
            } catch (const std::exception& e) {
                mw_core::log::warn(log_target, "handler of {} failed: {}", *p, e.what());
            }
        }
    }

    // ---- identify

    asio::awaitable<void> send_identify(const Connection& c, Stream& stream) {
        IdentifyInfo me{cfg_.protocol_version, cfg_.agent_version, listen_addrs(), c.info.remote_addr, protocols()};
        auto msg = identify::encode(me, std::span<const uint8_t, 32>(key_.peer_id().bytes()));
        stream.set_timeout(cfg_.upgrade_timeout);
        (void)co_await stream.write_length_prefixed(msg);
        stream.close_write();
    }

    static asio::awaitable<void> identify_loop(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
        while (!c->closed) {
            co_await self->identify_once(c);
            c->identify_timer.expires_after(self->cfg_.identify_interval);
            co_await c->identify_timer.async_wait(use_nothrow);
        }
    }

    asio::awaitable<void> identify_once(std::shared_ptr<Connection> c) {
        auto s = co_await open_on(c, identify_protocol, false);
        if (!s) {
            mw_core::log::debug(log_target, "identify with {} failed: {}", c->info.peer.to_base58(),
                                mw_core::sanitize_log(s.error().message));
            co_return;
        }
        s->set_timeout(cfg_.upgrade_timeout);
        auto msg = co_await s->read_length_prefixed(identify::max_message);
        if (!msg) {
            mw_core::log::debug(log_target, "identify with {} failed: {}", c->info.peer.to_base58(),
                                mw_core::sanitize_log(msg.error().message));
            co_return;
        }
        auto d = identify::decode(*msg);
        if (!d || (d->ed25519_key && PeerId::from_ed25519(*d->ed25519_key) != c->info.peer)) {
            mw_core::log::debug(log_target, "bad identify message from {}", c->info.peer.to_base58());
            co_return;
        }
        if (c->closed) co_return;
        remember(c->info.peer, d->info);
        emit(event::IdentifyReceived{c->info.peer, c->info.id, std::move(d->info)});
    }

    // ---- ping

    static asio::awaitable<void> ping_responder(Stream& s) {
        uint8_t buf[ping_size];
        for (;;) {
            auto r = co_await s.read_exact(buf);
            if (!r) co_return;
            auto w = co_await s.write(buf);
            if (!w) co_return;
        }
    }

    static asio::awaitable<void> ping_loop(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
        Stream s;
        while (!c->closed) {
            if (!s.valid()) {
                auto o = co_await self->open_on(c, ping_protocol, false);
                if (!o) {
                    if (c->closed) co_return;
                    self->emit(event::PingResult{c->info.peer, c->info.id, std::unexpected(o.error())});
                    // A peer without ping is not asked again on this connection.
                    if (o.error().kind == Error::Kind::Unsupported) co_return;
                } else {
                    s = std::move(*o);
                }
            }
            if (s.valid()) {
                std::array<uint8_t, ping_size> out, back;
                mw_core::crypto::random_bytes(out);
                auto start = Clock::now();
                s.set_timeout(self->cfg_.ping_timeout);
                // (no co_await inside a conditional expression: GCC 12 miscompiles it)
                Result<void> r = co_await s.write(out);
                if (r) r = co_await s.read_exact(back);
                if (r && back != out) r = fail(Error::Kind::Invalid, "ping answer differs");
                if (c->closed) co_return;
                if (r) {
                    s.set_timeout(std::chrono::milliseconds(0));
                    auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
                    self->emit(event::PingResult{c->info.peer, c->info.id, rtt});
                } else {
                    mw_core::log::debug(log_target, "ping of {} failed: {}", c->info.peer.to_base58(), r.error().message);
                    self->emit(event::PingResult{c->info.peer, c->info.id, std::unexpected(r.error())});
                    s.reset();
                    s = Stream();
                }
            }
            c->ping_timer.expires_after(self->cfg_.ping_interval);
            co_await c->ping_timer.async_wait(use_nothrow);
        }
    }
};

}  // namespace mw_p2p

namespace mw_p2p {

Swarm::Swarm(asio::any_io_executor executor, const mw_core::identity::Identity& transport_key, SwarmConfig config)
    : impl_(std::make_shared<Impl>(std::move(executor), transport_key, std::move(config))) {}

Swarm::~Swarm() {
    shutdown();
    impl_->subscribers_.clear();
    impl_->handlers_.clear();
    // No flush: the io_context may not run again, and a closed session frees its streams.
    auto conns = impl_->conns_;
    for (auto& [id, c] : conns) c->session->abort(Error(Error::Kind::Closed, "swarm destroyed"));
}

asio::any_io_executor Swarm::executor() const { return impl_->strand_; }
const PeerId& Swarm::local_peer_id() const { return impl_->local_; }
const SwarmConfig& Swarm::config() const { return impl_->cfg_; }
Result<Multiaddr> Swarm::listen(const Multiaddr& addr) { return impl_->listen(addr); }
std::vector<Multiaddr> Swarm::listen_addrs() const { return impl_->listen_addrs(); }

asio::awaitable<Result<ConnectionInfo>> Swarm::dial(Multiaddr addr, PeerCondition condition) {
    auto impl = impl_;
    co_return co_await impl->dial(std::move(addr), condition);
}

std::optional<Error> Swarm::dial_refusal(const Multiaddr& addr, PeerCondition condition) {
    ConnectionInfo existing;
    switch (impl_->judge(addr, condition, &existing)) {
        case Impl::Verdict::Ourselves:
            return Error(Error::Kind::Invalid, dial_to_self);
        case Impl::Verdict::BackedOff:
            return Error(Error::Kind::Refused, dial_backed_off);
        default:
            return std::nullopt;
    }
}

void Swarm::set_kept_peers(std::set<PeerId> peers) { impl_->kept_ = std::move(peers); }

std::optional<std::chrono::steady_clock::time_point> Swarm::dial_held_until(const Multiaddr& addr) const {
    const auto now = Clock::now();
    const auto key = Impl::addr_key(addr);
    std::optional<Clock::time_point> until = impl_->backoff_.held_until(key, now);
    if (auto peer = addr.peer_id()) {
        for (const auto& k : {Impl::peer_key(*peer), key + Impl::peer_key(*peer)})
            if (auto t = impl_->backoff_.held_until(k, now)) until = until ? std::max(*until, *t) : *t;
    }
    return until;
}

asio::awaitable<Result<ConnectionInfo>> Swarm::dial_peer(PeerId peer, std::vector<Multiaddr> addrs) {
    auto impl = impl_;
    co_return co_await impl->dial_peer(std::move(peer), std::move(addrs));
}

asio::awaitable<Result<Stream>> Swarm::open_stream(PeerId peer, std::string protocol) {
    auto impl = impl_;
    auto c = impl->newest_to(peer);
    if (!c) {
        auto d = co_await impl->dial_peer(peer, {});
        if (!d) co_return std::unexpected(d.error());
        c = impl->newest_to(peer);
        if (!c) co_return fail(Error::Kind::NotConnected, "not connected to " + peer.to_base58());
    }
    co_return co_await impl->open_on(c, std::move(protocol));
}

asio::awaitable<Result<Stream>> Swarm::open_stream_on(ConnectionId connection, std::string protocol) {
    auto impl = impl_;
    auto it = impl->conns_.find(connection);
    if (it == impl->conns_.end()) co_return fail(Error::Kind::NotConnected, "no such connection");
    co_return co_await impl->open_on(it->second, std::move(protocol));
}

void Swarm::set_stream_handler(std::string protocol, StreamHandler handler) {
    impl_->handlers_[std::move(protocol)] = std::move(handler);
}
void Swarm::remove_stream_handler(const std::string& protocol) { impl_->handlers_.erase(protocol); }
std::vector<std::string> Swarm::protocols() const { return impl_->protocols(); }

size_t Swarm::subscribe(EventSubscriber subscriber) {
    size_t id = impl_->next_sub_++;
    impl_->subscribers_[id] = std::move(subscriber);
    return id;
}
void Swarm::unsubscribe(size_t id) { impl_->subscribers_.erase(id); }

std::vector<ConnectionInfo> Swarm::connections() const {
    std::vector<ConnectionInfo> out;
    for (auto& [id, c] : impl_->conns_) out.push_back(c->info);
    return out;
}
bool Swarm::is_connected(const PeerId& peer) const { return impl_->newest_to(peer) != nullptr; }

size_t Swarm::connected_peer_count() const {
    std::vector<const PeerId*> peers;
    peers.reserve(impl_->conns_.size());
    for (auto& [id, c] : impl_->conns_) peers.push_back(&c->info.peer);
    std::sort(peers.begin(), peers.end(), [](const PeerId* a, const PeerId* b) { return *a < *b; });
    return std::unique(peers.begin(), peers.end(), [](const PeerId* a, const PeerId* b) { return *a == *b; }) - peers.begin();
}

void Swarm::disconnect(const PeerId& peer) {
    auto conns = impl_->conns_;
    for (auto& [id, c] : conns)
        if (c->info.peer == peer) c->session->close();
}

void Swarm::close_connection(ConnectionId id) {
    auto it = impl_->conns_.find(id);
    if (it != impl_->conns_.end()) it->second->session->close();
}

std::optional<IdentifyInfo> Swarm::identify_info(const PeerId& peer) const {
    auto it = impl_->identified_index_.find(peer);
    if (it == impl_->identified_index_.end()) return std::nullopt;
    return it->second->second;
}

void Swarm::shutdown() {
    if (impl_->shut_down_) return;
    impl_->shut_down_ = true;
    for (auto& l : impl_->listeners_) {
        boost::system::error_code ec;
        l.acceptor->close(ec);
    }
    impl_->listeners_.clear();
    impl_->trim_timer_.cancel();
    auto conns = impl_->conns_;
    for (auto& [id, c] : conns) c->session->close();
}

}  // namespace mw_p2p
