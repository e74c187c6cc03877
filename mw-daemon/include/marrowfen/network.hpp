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

#include "marrowfen/api/dht_link.hpp"
#include "mw_core/config.hpp"
#include "mw_core/error.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/types.hpp"
#include "mw_dht/node.hpp"

namespace marrowfen::network {

// What the start-up announces of the blob store and of the CI cache index. Without a blob
// source the start-up reads the blob store of the configured data folder; without a cache
// source it announces no cache key.
struct BlobListing {
    mw_core::types::BlobId id;
    // total_size and the number of piece hashes, or nothing when the blob has no readable metadata.
    std::optional<std::pair<uint64_t, uint32_t>> meta;
};
struct CacheListing {
    std::string key;
    mw_core::types::BlobId blob_id;
    uint64_t size = 0;
    int64_t created_at_secs = 0;  // whole seconds since the Unix epoch
};
struct AnnounceSources {
    // The stored blobs in list order, or the listing's error.
    std::function<std::expected<std::vector<BlobListing>, std::string>()> blobs;
    // The local cache entries (no defined order).
    std::function<std::vector<CacheListing>()> caches;
};

// Listens, starts the node loop, dials the bootstrap peers (skipping this node), and queues the
// announcements: seeded repositories, the compute offer when the worker is enabled, stored blobs,
// cache keys. Errors: "bad p2p_listen address", "failed to start DHT: {}".
boost::asio::awaitable<std::expected<mw_dht::node::DhtNode, mw_core::Error>> start_network(
    const mw_core::config::Config& config, const mw_core::Identity& identity, AnnounceSources sources = {});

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
