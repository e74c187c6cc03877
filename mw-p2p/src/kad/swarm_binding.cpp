#include "mw_p2p/kad/swarm_binding.hpp"

#include <set>

#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"

namespace mw_p2p::kad {

namespace {
constexpr const char* binding_log_target = "mw_p2p::kad";
// An inbound stream with no request for this long is closed.
constexpr auto inbound_idle = std::chrono::seconds(10);
}  // namespace

// Shared with the stream handlers, which may outlive the binding by a few turns.
struct SwarmBinding::State {
    Kademlia* kad = nullptr;
};

SwarmBinding::SwarmBinding(Swarm& swarm) : swarm_(swarm), state_(std::make_shared<State>()) {
    auto st = state_;
    swarm_.set_stream_handler(protocol_name, [st](Stream s) -> asio::awaitable<void> {
        if (!st->kad) co_return;
        PeerId from = s.remote_peer();
        if (!st->kad->inbound_stream_opened(from)) {
            mw_core::log::debug(binding_log_target, "too many DHT streams from {}", from.to_base58());
            s.reset();
            co_return;
        }
        st->kad->on_protocol_confirmed(from);
        for (;;) {
            s.set_timeout(inbound_idle);
            auto bytes = co_await s.read_length_prefixed(max_message_size);
            if (!st->kad) break;
            if (!bytes) {
                if (bytes.error().kind != P2pError::Kind::Closed)
                    mw_core::log::debug(binding_log_target, "DHT stream from {} closed: {}", from.to_base58(),
                                        mw_core::sanitize::sanitize_log(bytes.error().message));
                s.reset();
                break;
            }
            auto msg = decode_message(*bytes);
            if (!msg) {
                mw_core::log::debug(binding_log_target, "bad DHT message from {}: {}", from.to_base58(), msg.error().message);
                s.reset();
                break;
            }
            Reply r = st->kad->handle_request(from, *msg);
            if (r.close) {
                s.reset();
                break;
            }
            if (r.response) {
                auto out = encode_message(*r.response);
                if (!co_await s.write_length_prefixed(out)) break;
            }
        }
        if (st->kad) st->kad->inbound_stream_closed(from);
    });
    // The K peers nearest this node stay connected whatever the connection bound: every walk of
    // this node starts with them, and theirs with this one, so letting them go would have each
    // walk dial them again.
    auto keep_nearest = [sw = &swarm_](const Kademlia& kad) {
        const auto& table = kad.routing_table();
        std::set<PeerId> keep;
        for (const auto& e : table.closest(table.local_key(), kad.config().k)) keep.insert(e.peer);
        sw->set_kept_peers(std::move(keep));
    };
    subscription_ = swarm_.subscribe([st, keep_nearest](const SwarmEvent& ev) {
        Kademlia* kad = st->kad;
        if (!kad) return;
        if (auto* e = std::get_if<event::ConnectionEstablished>(&ev)) {
            std::optional<Multiaddr> dialed;
            if (e->info.endpoint == Endpoint::Dialer) dialed = e->info.remote_addr;
            kad->on_connection_established(e->info.peer, dialed);
            keep_nearest(*kad);
        } else if (auto* e = std::get_if<event::ConnectionClosed>(&ev)) {
            kad->on_connection_closed(e->info.peer, e->num_established);
        } else if (auto* e = std::get_if<event::IdentifyReceived>(&ev)) {
            kad->on_remote_protocols(e->peer, e->info.protocols);
            keep_nearest(*kad);
        } else if (auto* e = std::get_if<event::OutgoingConnectionError>(&ev)) {
            if (e->peer) kad->on_dial_failure(*e->peer, e->addr);
        }
    });
}

SwarmBinding::~SwarmBinding() {
    state_->kad = nullptr;
    swarm_.unsubscribe(subscription_);
    swarm_.remove_stream_handler(protocol_name);
}

void SwarmBinding::attach(Kademlia& kad) { state_->kad = &kad; }

asio::awaitable<Result<Message>> SwarmBinding::request(PeerId peer, std::vector<Multiaddr> addrs, Message msg,
                                                       std::chrono::milliseconds timeout) {
    Swarm& swarm = swarm_;
    auto st = state_;
    if (!swarm.is_connected(peer)) {
        mw_core::log::debug(binding_log_target, "dialling {} for a DHT request of type {}", peer.to_base58(),
                            static_cast<int>(msg.type));
        auto c = co_await swarm.dial_peer(peer, std::move(addrs));
        if (!c) co_return std::unexpected(c.error());
    }
    auto s = co_await swarm.open_stream(peer, protocol_name);
    if (!s) co_return std::unexpected(s.error());
    if (st->kad) st->kad->on_protocol_confirmed(peer);
    s->set_timeout(timeout);
    auto out = encode_message(msg);
    if (auto w = co_await s->write_length_prefixed(out); !w) co_return std::unexpected(w.error());
    if (msg.type == MessageType::AddProvider) {
        s->close_write();
        co_return Message{};
    }
    auto in = co_await s->read_length_prefixed(max_message_size);
    s->close_write();
    if (!in) co_return std::unexpected(in.error());
    co_return decode_message(*in);
}

bool SwarmBinding::is_connected(const PeerId& peer) const { return swarm_.is_connected(peer); }

std::vector<Multiaddr> SwarmBinding::local_addrs() const { return swarm_.listen_addrs(); }

}  // namespace mw_p2p::kad
