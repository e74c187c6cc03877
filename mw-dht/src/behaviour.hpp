#pragma once
// The node's network behaviour: five protocol members sharing the node's connections, in this
// order: identify, Kademlia (over the bounded record store), mDNS (optional), connection limits,
// ping. Identify, limits and ping are settings of the swarm itself; Kademlia runs on the swarm
// through its binding; mDNS, when on, feeds discovered peers in. Members see connection events in
// member order, and their events reach the node loop as `MarrowfenBehaviourEvent`.
//
// Build, use and destroy it on the swarm's strand (`swarm().executor()`).
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "mw_p2p/kad/kademlia.hpp"
#include "mw_p2p/mdns/mdns.hpp"
#include "mw_p2p/swarm.hpp"

namespace mw_core::identity { class Identity; }

namespace mw_dht::node {

namespace asio = boost::asio;

// The limits member emits nothing; the variant keeps its place.
struct LimitsEvent {};

struct MarrowfenBehaviourEvent {
    using Identify = mw_p2p::event::IdentifyReceived;
    using Kademlia = mw_p2p::kad::Event;
    using Mdns = mw_p2p::mdns::Mdns::Found;
    using Limits = LimitsEvent;
    using Ping = mw_p2p::event::PingResult;
    std::variant<Identify, Kademlia, Mdns, Limits, Ping> v;
};

// What the swarm tells the node loop: its own connection and listener events, or a member's event.
using NodeEvent = std::variant<mw_p2p::SwarmEvent, MarrowfenBehaviourEvent>;

class MarrowfenBehaviour {
public:
    // `transport_key` is the Ed25519 key pair from the node's seed. A failed mDNS start is logged
    // and leaves the member off.
    MarrowfenBehaviour(asio::any_io_executor executor, const mw_core::identity::Identity& transport_key,
                       bool enable_mdns, uint16_t api_port);
    ~MarrowfenBehaviour();
    MarrowfenBehaviour(const MarrowfenBehaviour&) = delete;
    MarrowfenBehaviour& operator=(const MarrowfenBehaviour&) = delete;

    // Every event, swarm and members, as it happens (on the strand; the handler must not block).
    void set_event_handler(std::function<void(NodeEvent)> handler);

    mw_p2p::Swarm& swarm();
    mw_p2p::kad::Kademlia& kademlia();
    bool mdns_on() const;
    const mw_p2p::PeerId& local_peer_id() const;

    struct Members;

private:
    std::unique_ptr<Members> m_;
};

}  // namespace mw_dht::node
