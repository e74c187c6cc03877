#pragma once
// Bringing the node onto the peer-to-peer network, and the address helpers of bootstrap entries.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "node/dht_link.hpp"
#include "mw_core/config.hpp"
#include "mw_core/error.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/types.hpp"
#include "mw_dht/node.hpp"

namespace marrowfen::network {

// Listens and starts the node loop.
// Errors: "bad p2p_listen address", "failed to start DHT: {}".
boost::asio::awaitable<std::expected<mw_dht::node::DhtNode, mw_core::ContextError>> start_network(
    const mw_core::config::Config& config, const mw_core::Identity& identity);

// Dials the bootstrap peers (skipping this node) and queues the announcements: seeded
// repositories, the compute offer when the worker is enabled, the blobs of the blob store and the
// keys of the CI cache index in `data_dir`. Run only once the event consumer reads: the node
// waits for room on its event queue, and these sends wait for the node.
boost::asio::awaitable<void> announce_at_start(mw_dht::node::DhtNodeSender node, mw_core::config::Config config,
                                               mw_core::Identity identity);

struct HostPort {
    std::string_view host;
    uint16_t port;
};
// Host (after the first ip4/ip6/dns/dns4 component) and TCP port of an entry.
std::optional<HostPort> tcp_host_port(std::string_view entry);
// True when the entry names this node: loopback or "localhost" on p2p_port, or advertise_addr.
bool bootstrap_is_self(const mw_core::config::Config& config, std::string_view entry);
// The dialable part of a bootstrap or known-peer entry (without "/mf/…" and "/api/…").
std::optional<std::string> dht_bootstrap_addr(std::string_view entry);
// The bootstrap entries to dial: not self, dialable part only, in list order.
std::vector<std::string> dialable_bootstrap_list(const mw_core::config::Config& config);

// The API's handle on the node's command queue.
std::shared_ptr<api::DhtLink> make_dht_link(mw_dht::node::DhtNodeSender sender);

}  // namespace marrowfen::network
