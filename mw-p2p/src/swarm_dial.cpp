// The swarm's dialling: the verdict on an address (ourselves, backed off, already connected), one
// dial at a time per address, name resolution, and a peer dialled at every address known for it.
#include <string>
#include <vector>

#include <fmt/format.h>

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

asio::awaitable<Result<ConnectionInfo>> Swarm::Impl::dial_inner(const Multiaddr& addr, std::optional<PeerId>& reached) {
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

asio::awaitable<Result<ConnectionInfo>> Swarm::Impl::dial_peer(PeerId peer, std::vector<Multiaddr> addrs) {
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

}  // namespace mw_p2p
