// The swarm: its public face, its inner state, and what runs on its connections: streams, each
// through multistream-select to its protocol, and the two protocols the swarm answers itself,
// identify and ping.
#include "mw_p2p/swarm.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <ifaddrs.h>
#include <net/if.h>

#include <fmt/format.h>

#include "identify.hpp"
#include "multistream.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "swarm_impl.hpp"

namespace mw_p2p {

namespace {
constexpr size_t ping_size = 32;
}  // namespace

Multiaddr detail::endpoint_addr(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    auto ma = Multiaddr::from_ip_port(a.to_string(), ep.port());
    return ma ? *ma : Multiaddr();
}

// The addresses of this host's interfaces of one family, for a listener on the wildcard address.
std::vector<std::string> detail::interface_addresses(bool v6) {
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

const Swarm::Impl::Interfaces& Swarm::Impl::interfaces() const {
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

void Swarm::Impl::emit(const SwarmEvent& ev) {
    auto subs = subscribers_;
    for (auto& [id, fn] : subs) {
        try {
            fn(ev);
        } catch (const std::exception& e) {
            mw_core::log::warn(log_target, "event subscriber failed: {}", e.what());
        }
    }
}

std::vector<std::string> Swarm::Impl::protocols() const {
    std::vector<std::string> out{identify_protocol, identify_push_protocol, ping_protocol};
    for (auto& [p, h] : handlers_) out.push_back(p);
    return out;
}

std::vector<Multiaddr> Swarm::Impl::listen_addrs() const {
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

void Swarm::Impl::remember(const PeerId& peer, IdentifyInfo info) {
    auto it = identified_index_.find(peer);
    if (it != identified_index_.end()) identified_.erase(it->second);
    identified_.emplace_front(peer, std::move(info));
    identified_index_[peer] = identified_.begin();
    while (identified_.size() > cfg_.identify_cache_size) {
        identified_index_.erase(identified_.back().first);
        identified_.pop_back();
    }
}

void Swarm::Impl::forget_listen_addr(const PeerId& peer, const std::string& key) {
    auto it = identified_index_.find(peer);
    if (it == identified_index_.end()) return;
    std::erase_if(it->second->second.listen_addrs, [&](const Multiaddr& a) { return addr_key(a) == key; });
}

uint32_t Swarm::Impl::established_to(const PeerId& peer) const {
    uint32_t n = 0;
    for (auto& [id, c] : conns_)
        if (c->info.peer == peer) ++n;
    return n;
}

std::shared_ptr<Connection> Swarm::Impl::newest_to(const PeerId& peer) const {
    std::shared_ptr<Connection> best;
    for (auto& [id, c] : conns_)
        if (c->info.peer == peer && !c->session->closed()) best = c;
    return best;
}

// ---- streams

void Swarm::Impl::describe(StreamCore& s, const Connection& c) {
    s.peer = c.info.peer;
    s.remote_addr = c.info.remote_addr;
    s.connection = c.info.id;
}

asio::awaitable<Result<Stream>> Swarm::Impl::open_on(std::shared_ptr<Connection> c, std::string protocol, bool keep_alive) {
    if (c->closed) co_return fail(P2pError::Kind::Closed, "connection closed");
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

asio::awaitable<void> Swarm::Impl::inbound_stream(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c,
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

asio::awaitable<void> Swarm::Impl::send_identify(const Connection& c, Stream& stream) {
    IdentifyInfo me{cfg_.protocol_version, cfg_.agent_version, listen_addrs(), c.info.remote_addr, protocols()};
    auto msg = identify::encode(me, std::span<const uint8_t, 32>(key_.peer_id().bytes()));
    stream.set_timeout(cfg_.upgrade_timeout);
    (void)co_await stream.write_length_prefixed(msg);
    stream.close_write();
}

asio::awaitable<void> Swarm::Impl::identify_loop(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
    while (!c->closed) {
        co_await self->identify_once(c);
        c->identify_timer.expires_after(self->cfg_.identify_interval);
        co_await c->identify_timer.async_wait(use_nothrow);
    }
}

asio::awaitable<void> Swarm::Impl::identify_once(std::shared_ptr<Connection> c) {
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

asio::awaitable<void> Swarm::Impl::ping_responder(Stream& s) {
    uint8_t buf[ping_size];
    for (;;) {
        auto r = co_await s.read_exact(buf);
        if (!r) co_return;
        auto w = co_await s.write(buf);
        if (!w) co_return;
    }
}

asio::awaitable<void> Swarm::Impl::ping_loop(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
    Stream s;
    while (!c->closed) {
        if (!s.valid()) {
            auto o = co_await self->open_on(c, ping_protocol, false);
            if (!o) {
                if (c->closed) co_return;
                self->emit(event::PingResult{c->info.peer, c->info.id, std::unexpected(o.error())});
                // A peer without ping is not asked again on this connection.
                if (o.error().kind == P2pError::Kind::Unsupported) co_return;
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
            if (r && back != out) r = fail(P2pError::Kind::Invalid, "ping answer differs");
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

// ---- the public face

Swarm::Swarm(asio::any_io_executor executor, const mw_core::identity::Identity& transport_key, SwarmConfig config)
    : impl_(std::make_shared<Impl>(std::move(executor), transport_key, std::move(config))) {}

Swarm::~Swarm() {
    shutdown();
    impl_->subscribers_.clear();
    impl_->handlers_.clear();
    // No flush: the io_context may not run again, and a closed session frees its streams.
    auto conns = impl_->conns_;
    for (auto& [id, c] : conns) c->session->abort(P2pError(P2pError::Kind::Closed, "swarm destroyed"));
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

std::optional<P2pError> Swarm::dial_refusal(const Multiaddr& addr, PeerCondition condition) {
    ConnectionInfo existing;
    switch (impl_->judge(addr, condition, &existing)) {
        case Impl::Verdict::Ourselves:
            return P2pError(P2pError::Kind::Ourselves, dial_to_self);
        case Impl::Verdict::BackedOff:
            return P2pError(P2pError::Kind::BackedOff, dial_backed_off);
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
        if (!c) co_return fail(P2pError::Kind::NotConnected, "not connected to " + peer.to_base58());
    }
    co_return co_await impl->open_on(c, std::move(protocol));
}

asio::awaitable<Result<Stream>> Swarm::open_stream_on(ConnectionId connection, std::string protocol) {
    auto impl = impl_;
    auto it = impl->conns_.find(connection);
    if (it == impl->conns_.end()) co_return fail(P2pError::Kind::NotConnected, "no such connection");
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
