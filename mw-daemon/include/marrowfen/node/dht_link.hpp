#pragma once
// What the API uses of the peer-to-peer node's command handle. The node module provides the
// implementation; without a node the API answers as it does for a node task that has ended
// (no peers connected, "dht_alive" false).
#include <cstddef>
#include <memory>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace marrowfen::api {

class DhtLink {
public:
    virtual ~DhtLink() = default;

    // True while the node task still takes commands; never waits.
    virtual bool is_alive() const = 0;

    // Puts a peer-count command on the node's queue. Nothing when the queue is closed; else the
    // wait for the node's reply, which must stop at its await point when cancelled.
    virtual std::optional<boost::asio::awaitable<std::size_t>> peer_count() = 0;

    // Parses `addr` as a multiaddress and queues a dial (waiting for room in the queue). The
    // error is "invalid multiaddr '{}': {}" or "failed to send connect command: {}". Without a
    // node every dial fails as for a closed queue.
    virtual boost::asio::awaitable<std::expected<void, std::string>> connect_peer_str(std::string addr);
};

}  // namespace marrowfen::api
