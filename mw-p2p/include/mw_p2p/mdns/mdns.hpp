#pragma once
// mDNS discovery of nodes on the local network (IPv4 only): multicasts a query for
// "_p2p._udp.local" at start, then at doubling intervals from 0.5 s up to every 300 s, answers
// such queries with our listen addresses (TTL 360 s), and reports the peers that others announce.
// Runs on the executor given (the swarm's strand).
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mw_p2p/p2p_error.hpp"
#include "mw_p2p/multiaddr.hpp"
#include "mw_p2p/peer_id.hpp"

namespace mw_p2p::mdns {

struct Config {
    std::chrono::seconds ttl{360};
    std::chrono::seconds query_interval{300};
};

class Mdns {
public:
    using Found = std::vector<std::pair<PeerId, Multiaddr>>;

    // Opens the multicast socket; fails when it cannot (no IPv4 multicast, port refused).
    // `listen_addrs` gives our current listen addresses.
    static Result<std::unique_ptr<Mdns>> create(boost::asio::any_io_executor executor, PeerId local,
                                                 std::function<std::vector<Multiaddr>()> listen_addrs,
                                                 Config config = {});
    ~Mdns();

    // New (peer, address) pairs, in the order received.
    void on_discovered(std::function<void(const Found&)> handler);
    // Pairs whose time-to-live has passed without a renewed answer.
    void on_expired(std::function<void(const Found&)> handler);

    class Impl;

private:
    explicit Mdns(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace mw_p2p::mdns
