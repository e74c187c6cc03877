// The swarm's streams: those opened on a connection and those a peer opens, each through
// multistream-select to its protocol, and the two protocols the swarm answers itself, identify and
// ping.
#include <array>
#include <span>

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

void Swarm::Impl::describe(StreamCore& s, const Connection& c) {
    s.peer = c.info.peer;
    s.remote_addr = c.info.remote_addr;
    s.connection = c.info.id;
}

asio::awaitable<Result<Stream>> Swarm::Impl::open_on(std::shared_ptr<Connection> c, std::string protocol, bool keep_alive) {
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

}  // namespace mw_p2p
