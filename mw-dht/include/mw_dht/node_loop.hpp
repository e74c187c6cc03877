#pragma once
// Starting the node: the loop task and its supervisor, and the whole start-up of the node.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mw_core/error.hpp"
#include "mw_core/identity.hpp"
#include "mw_dht/node.hpp"

namespace mw_dht::node {

class MarrowfenBehaviour;
class CommandReceiver;
class EventSender;

// Spawns the node loop on the swarm's strand with the behaviour (and so the swarm) and the loop's
// ends of the queues, and its supervisor. Nothing waits for either; nothing restarts them.
void spawn_node_loop(std::unique_ptr<MarrowfenBehaviour> behaviour, CommandReceiver commands, EventSender events);

// Creates both queues, the transport key from the identity's seed, the behaviour and swarm, listens
// on "/ip4|ip6/{listen_ip}/tcp/{p2p_port}" and spawns the loop. `listen_ip` is an IP literal.
// Errors read "failed to start DHT: {}".
asio::awaitable<std::expected<DhtNode, mw_core::ContextError>> start_on(const mw_core::Identity& identity,
                                                                  std::string listen_ip, uint16_t p2p_port,
                                                                  uint16_t api_port, bool enable_mdns);

}  // namespace mw_dht::node
