#include "behaviour.hpp"

#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_dht/record_store.hpp"
#include "mw_p2p/kad/swarm_binding.hpp"

namespace mw_dht::node {

namespace {
constexpr std::string_view kBehaviourLog = "mw_dht::node";
}

struct MarrowfenBehaviour::Members {
    // Declaration order is construction order; destruction runs backwards, so the binding and the
    // Kademlia member go before the store and the swarm they use.
    std::unique_ptr<mw_p2p::Swarm> swarm;  // transport, identify, limits, ping
    mw_p2p::PeerId local;
    std::unique_ptr<store::BoundedStore> store;
    std::unique_ptr<mw_p2p::kad::SwarmBinding> binding;
    std::unique_ptr<mw_p2p::kad::Kademlia> kademlia;
    std::unique_ptr<mw_p2p::mdns::Mdns> mdns;
    std::function<void(NodeEvent)> handler;
    std::vector<NodeEvent> early;  // events before the node loop took over (the first listen address)
    bool closing = false;
    size_t subscription = 0;

    void emit(NodeEvent e) {
        if (handler) {
            handler(std::move(e));
        } else if (!closing) {
            early.push_back(std::move(e));
        }
    }
};

MarrowfenBehaviour::MarrowfenBehaviour(asio::any_io_executor executor, const mw_core::identity::Identity& transport_key,
                                       bool enable_mdns, uint16_t api_port)
    : m_(std::make_unique<Members>()) {
    // Identify ("/marrowfen/1.0.0", agent with the API port), ping (30 s, 20 s time-out) and the
    // connection limits (32 pending inbound, 128 inbound, 3 per peer) are the swarm's settings.
    m_->swarm = std::make_unique<mw_p2p::Swarm>(executor, transport_key, mw_p2p::SwarmConfig::for_node(api_port));
    auto strand = m_->swarm->executor();
    m_->local = m_->swarm->local_peer_id();
    m_->store = std::make_unique<store::BoundedStore>(m_->local);
    // Subscribed before our own subscriber, so Kademlia sees each connection event first.
    m_->binding = std::make_unique<mw_p2p::kad::SwarmBinding>(*m_->swarm);
    m_->kademlia = std::make_unique<mw_p2p::kad::Kademlia>(strand, m_->local, *m_->store, *m_->binding,
                                                           mw_p2p::kad::Config{});
    m_->binding->attach(*m_->kademlia);
    if (enable_mdns) {
        auto* swarm = m_->swarm.get();
        auto md = mw_p2p::mdns::Mdns::create(strand, m_->local, [swarm] { return swarm->listen_addrs(); });
        if (!md) {
            mw_core::log::warn(kBehaviourLog, "mDNS unavailable ({}); continuing with DHT and bootstrap peers only",
                               md.error().message);
        } else {
            m_->mdns = std::move(*md);
        }
    }

    Members* m = m_.get();
    m_->kademlia->set_event_handler([m](const mw_p2p::kad::Event& e) { m->emit(MarrowfenBehaviourEvent{e}); });
    if (m_->mdns)
        m_->mdns->on_discovered([m](const mw_p2p::mdns::Mdns::Found& f) { m->emit(MarrowfenBehaviourEvent{f}); });
    m_->subscription = m_->swarm->subscribe([m](const mw_p2p::SwarmEvent& ev) {
        if (auto* id = std::get_if<mw_p2p::event::IdentifyReceived>(&ev)) {
            m->emit(MarrowfenBehaviourEvent{*id});
        } else if (auto* ping = std::get_if<mw_p2p::event::PingResult>(&ev)) {
            m->emit(MarrowfenBehaviourEvent{*ping});
        } else {
            m->emit(ev);
        }
    });
}

MarrowfenBehaviour::~MarrowfenBehaviour() {
    if (!m_) return;
    m_->handler = nullptr;
    m_->closing = true;
    m_->swarm->unsubscribe(m_->subscription);
    m_->mdns.reset();
    m_->kademlia.reset();
    m_->binding.reset();
    m_->swarm->shutdown();
}

void MarrowfenBehaviour::set_event_handler(std::function<void(NodeEvent)> handler) {
    m_->handler = std::move(handler);
    for (auto& e : std::exchange(m_->early, {})) m_->handler(std::move(e));
}
mw_p2p::Swarm& MarrowfenBehaviour::swarm() { return *m_->swarm; }
mw_p2p::kad::Kademlia& MarrowfenBehaviour::kademlia() { return *m_->kademlia; }
bool MarrowfenBehaviour::mdns_on() const { return m_->mdns != nullptr; }
const mw_p2p::PeerId& MarrowfenBehaviour::local_peer_id() const { return m_->local; }

}  // namespace mw_dht::node
