#pragma once
// What the API uses of the peer-to-peer node's command handle. The node module provides the
// implementation; without a node the API answers as it does for a node task that has ended
// (no peers connected, "dht_alive" false).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>
#include <memory>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mw_core/protocol.hpp"

namespace marrowfen::api {

class DhtLink {
public:
    virtual ~DhtLink() = default;

    // True while the node task still takes commands; never waits.
    virtual bool is_alive() const = 0;

    // Puts a peer-count command on the node's queue. Nothing when the queue is closed; else the
    // wait for the node's reply, which must stop at its await point when cancelled.
    virtual std::optional<boost::asio::awaitable<std::size_t>> peer_count() = 0;

    // The node loop's own count of connected peers, read without queueing anything; 0 without a
    // node or once it has ended.
    virtual std::size_t connected_peers() const { return 0; }

    // Parses `addr` as a multiaddress and queues a dial (waiting for room in the queue). The
    // error is "invalid multiaddr '{}': {}" or "failed to send connect command: {}". Without a
    // node every dial fails as for a closed queue.
    virtual boost::asio::awaitable<std::expected<void, std::string>> connect_peer_str(std::string addr);

    // Queues a DHT walk towards the node with this id (64 hex digits), which dials it when found, so
    // that its identify tells its API address. False when the queue is closed or the id is no id.
    virtual boost::asio::awaitable<bool> find_peer(std::string node_id);

    // Queue a blob announcement (the JSON of a signed record) or a blob lookup under a DHT key,
    // waiting for room in the queue. False when the queue is closed. Callers release the state's
    // lock first: the node stops taking commands while its events wait for that lock.
    virtual boost::asio::awaitable<bool> announce_blob(std::array<uint8_t, 32> key, std::vector<uint8_t> value);
    virtual boost::asio::awaitable<bool> lookup_blob(std::array<uint8_t, 32> key);
    // The same for collection records: collection and model announcements, and their lookups.
    virtual boost::asio::awaitable<bool> announce_collection(std::array<uint8_t, 32> key, std::vector<uint8_t> value);
    virtual boost::asio::awaitable<bool> lookup_collection(std::array<uint8_t, 32> key);
    // This node's signed compute offer, and its withdrawal under the offer's DHT key.
    virtual boost::asio::awaitable<bool> announce_compute(mw_core::protocol::ComputeOfferMessage offer);
    virtual boost::asio::awaitable<bool> withdraw_compute(std::array<uint8_t, 32> key);
};

}  // namespace marrowfen::api
