// How the swarm's connections come and go: listeners and their accept loops, dialling (the verdict
// on an address, one dial at a time per address, name resolution, a peer dialled at every address
// known for it), the upgrade of a TCP connection to a secured and multiplexed one, and the upkeep
// of what is open (the incoming limit, the trim to the bound, the end of a connection).
#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>

#include "multistream.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "swarm_impl.hpp"

namespace mw_p2p {

namespace {

// The cloud metadata address, also mapped into IPv6: no peer lives there, and a name a peer hands
// out may resolve to it.
constexpr const char* metadata_refused = "refused to dial the cloud metadata address";
bool metadata_address(asio::ip::address a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    constexpr asio::ip::address_v4::bytes_type metadata{169, 254, 169, 254};
    return a.is_v4() && a.to_v4().to_bytes() == metadata;
}

}  // namespace

// ---- listening

Result<Multiaddr> Swarm::Impl::listen(const Multiaddr& addr) {
    if (shut_down_) return fail(P2pError::Kind::Closed, "swarm shut down");
    auto t = addr.tcp_target();
    if (!t || (t->host_proto != Proto::Ip4 && t->host_proto != Proto::Ip6) || addr.components().size() != 2)
        return fail(P2pError::Kind::Invalid, "listen address must be /ip4|ip6/<address>/tcp/<port>: " + addr.to_string());
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(t->host, ec);
    if (ec) return fail(P2pError::Kind::Invalid, "bad listen address");
    auto acc = std::make_shared<tcp::acceptor>(strand_);
    tcp::endpoint ep(ip, t->port);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ip.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(cfg_.listen_backlog, ec);
    if (ec) return fail(P2pError::Kind::Io, fmt::format("listen on {}: {}", addr.to_string(), ec.message()));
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

asio::awaitable<void> Swarm::Impl::accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acc) {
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
            self->emit(event::IncomingConnectionError{
                remote, P2pError(P2pError::Kind::Refused, "too many pending incoming connections")});
            continue;
        }
        ++self->pending_incoming_;
        asio::co_spawn(self->strand_, incoming(self, std::move(sock), remote), asio::detached);
    }
}

asio::awaitable<void> Swarm::Impl::incoming(std::shared_ptr<Impl> self, tcp::socket sock, Multiaddr remote) {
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

asio::awaitable<Result<noise::Secured>> Swarm::Impl::upgrade(tcp::socket sock, bool dialer, std::optional<PeerId> expected) {
    auto raw = std::make_unique<TcpDuplex>(std::move(sock));
    TcpDuplex* raw_ptr = raw.get();
    Deadline deadline(strand_, cfg_.upgrade_timeout, [raw_ptr] { raw_ptr->close(); });
    auto timed_out = [&](P2pError e) {
        if (deadline.expired()) e = P2pError(P2pError::Kind::Timeout, "connection upgrade timed out");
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
    if (sec->remote.peer == local_) co_return fail(P2pError::Kind::Handshake, "connected to ourselves");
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

Result<ConnectionInfo> Swarm::Impl::establish(noise::Secured sec, Endpoint endpoint, Multiaddr remote, Multiaddr local) {
    auto refuse = [&](std::string why, P2pError::Kind kind = P2pError::Kind::Refused) -> Result<ConnectionInfo> {
        sec.channel->close();
        return fail(kind, std::move(why));
    };
    if (shut_down_) return refuse("swarm shut down");
    auto& lim = cfg_.limits;
    if (lim.max_established_per_peer && established_to(sec.remote.peer) >= *lim.max_established_per_peer)
        return refuse(too_many_to_peer, P2pError::Kind::PeerLimit);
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
        [weak, wconn](std::optional<P2pError> cause) {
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

std::shared_ptr<Connection> Swarm::Impl::incoming_to_give_way() const {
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

bool Swarm::Impl::dialled_by_larger(const Connection& c) const {
    return (c.info.endpoint == Endpoint::Dialer) == (c.info.peer < local_);
}

void Swarm::Impl::trim() {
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

void Swarm::Impl::arm_trim(Clock::time_point at) {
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

void Swarm::Impl::on_closed(const std::shared_ptr<Connection>& c, std::optional<P2pError> cause) {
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

void Swarm::Impl::proven(Connection& c) {
    if (c.proven) return;
    c.proven = true;
    if (c.info.endpoint != Endpoint::Dialer) return;
    backoff_.succeeded(c.dialled);
    backoff_.succeeded(peer_key(c.info.peer));
    backoff_.succeeded(c.dialled + peer_key(c.info.peer));
}

bool Swarm::Impl::own_endpoint(asio::ip::address ip, uint16_t port) {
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

std::shared_ptr<Connection> Swarm::Impl::dialled_at(const std::string& key) const {
    for (const auto& [id, c] : conns_)
        if (c->info.endpoint == Endpoint::Dialer && !c->closed && !c->session->closed() && c->dialled == key)
            return c;
    return nullptr;
}

Swarm::Impl::Verdict Swarm::Impl::judge(const Multiaddr& addr, PeerCondition condition, ConnectionInfo* existing) {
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

asio::awaitable<Result<ConnectionInfo>> Swarm::Impl::dial(Multiaddr addr, PeerCondition condition) {
    if (shut_down_) co_return fail(P2pError::Kind::Closed, "swarm shut down");
    if (!addr.tcp_target()) {
        P2pError e(P2pError::Kind::Invalid, "address has no dialable TCP part: " + addr.to_string());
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
                co_return fail(P2pError::Kind::Ourselves, dial_to_self);
            case Verdict::BackedOff:
                mw_core::log::debug(log_target, "not dialling {} yet: it failed lately", addr.to_string());
                co_return fail(P2pError::Kind::BackedOff, dial_backed_off);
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
        if (e.kind == P2pError::Kind::PeerMismatch && addr.peer_id()) {
            backoff_.ruled_out(key + peer_key(*addr.peer_id()), now);
            forget_listen_addr(*addr.peer_id(), key);
        } else if (e.kind != P2pError::Kind::Closed && e.kind != P2pError::Kind::PeerLimit) {
            backoff_.failed(key, now);
        }
        mw_core::log::debug(log_target, "dial {} failed: {}", addr.to_string(), mw_core::sanitize_log(e.message));
        emit(event::OutgoingConnectionError{addr.peer_id(), addr, e, reached});
    }
    co_return r;
}

asio::awaitable<Result<ConnectionInfo>> Swarm::Impl::dial_inner(const Multiaddr& addr, std::optional<PeerId>& reached) {
    if (shut_down_) co_return fail(P2pError::Kind::Closed, "swarm shut down");
    auto target = addr.tcp_target();
    if (!target) co_return fail(P2pError::Kind::Invalid, "address has no dialable TCP part: " + addr.to_string());
    auto expected = addr.peer_id();
    if (expected && *expected == local_) co_return fail(P2pError::Kind::Ourselves, dial_to_self);
    std::vector<tcp::endpoint> eps;
    if (target->host_proto == Proto::Ip4 || target->host_proto == Proto::Ip6) {
        eps.emplace_back(asio::ip::make_address(target->host), target->port);
        if (metadata_address(eps.back().address())) co_return fail(P2pError::Kind::Refused, metadata_refused);
    } else {
        tcp::resolver resolver(strand_);
        bool refused = false;
        auto [ec, results] = co_await resolver.async_resolve(target->host, std::to_string(target->port), use_nothrow);
        if (ec) co_return fail(P2pError::Kind::Io, fmt::format("resolve {}: {}", target->host, ec.message()));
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
        if (eps.empty() && refused) co_return fail(P2pError::Kind::Refused, metadata_refused);
        if (eps.empty()) co_return fail(P2pError::Kind::Io, "resolve " + target->host + ": no addresses");
    }
    P2pError last(P2pError::Kind::Io, "no address");
    for (auto& ep : eps) {
        tcp::socket sock(strand_);
        {
            Deadline deadline(strand_, cfg_.upgrade_timeout, [&sock] {
                boost::system::error_code e;
                sock.close(e);
            });
            auto [ec] = co_await sock.async_connect(ep, use_nothrow);
            if (ec) {
                last = P2pError(deadline.expired() ? P2pError::Kind::Timeout : P2pError::Kind::Io,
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
            co_return fail(P2pError::Kind::PeerMismatch, "peer id mismatch: expected " + expected->to_base58() +
                                                          ", got " + other->to_base58());
        }
        co_return made;
    }
    co_return std::unexpected(last);
}

asio::awaitable<Result<ConnectionInfo>> Swarm::Impl::dial_peer(PeerId peer, std::vector<Multiaddr> addrs) {
    if (auto c = newest_to(peer)) co_return c->info;
    if (peer == local_) co_return fail(P2pError::Kind::Ourselves, dial_to_self);
    if (backoff_.held_until(peer_key(peer), Clock::now())) co_return fail(P2pError::Kind::BackedOff, dial_backed_off);
    std::vector<Multiaddr> all;
    if (auto it = identified_index_.find(peer); it != identified_index_.end())
        all = it->second->second.listen_addrs;
    all.insert(all.end(), addrs.begin(), addrs.end());
    std::optional<P2pError> last;
    bool tried = false;
    for (auto& a : all) {
        if (a.peer_id() && *a.peer_id() != peer) continue;
        auto r = co_await dial(a.with_peer_id(peer), PeerCondition::Disconnected);
        if (r) co_return r;
        if (r.error().kind != P2pError::Kind::BackedOff && r.error().kind != P2pError::Kind::Ourselves) tried = true;
        last = r.error();
        if (auto c = newest_to(peer)) co_return c->info;
    }
    if (tried) backoff_.failed(peer_key(peer), Clock::now());
    if (last) co_return std::unexpected(*last);
    co_return fail(P2pError::Kind::NotConnected, "no address known for peer " + peer.to_base58());
}

}  // namespace mw_p2p
