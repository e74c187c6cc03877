#pragma once
// The nodes this node knows of: known-peer entries, when each was last seen, and which of them
// came only from other daemons' exchange answers. The rules over them are in known_peers.hpp.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace marrowfen::api {

struct PeerBook {
    std::vector<std::string> known_peers;
    std::map<std::string, std::chrono::steady_clock::time_point> known_peer_seen;
    // Entries learnt from exchange answers and not yet proven by the peer itself.
    std::set<std::string> exchange_peers;
};

}  // namespace marrowfen::api
