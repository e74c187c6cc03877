// The swarm's listening and connection set-up: listeners and their accept loops, the upgrade of
// a TCP connection to a secured and multiplexed one, and the upkeep of what is open (the incoming
// limit, the trim to the bound, the end of a connection).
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


Result<Multiaddr> Swarm::Impl::listen(const Multiaddr& addr) {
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
            self->emit(event::IncomingConnectionError{remote, Error(Error::Kind::Refused, "too many pending incoming connections")});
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

asio::awaitable<Result<noise::Secured>> Swarm::Impl::upgrade(tcp::socket sock, bool dialer, std::optional<PeerId> expected) {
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

Result<ConnectionInfo> Swarm::Impl::establish(noise::Secured sec, Endpoint endpoint, Multiaddr remote, Multiaddr local) {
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

void Swarm::Impl::on_closed(const std::shared_ptr<Connection>& c, std::optional<Error> cause) {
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

}  // namespace mw_p2p
