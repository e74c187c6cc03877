#pragma once
// Known-peer entries: "/{ip4|ip6|dns|dns4}/{host}/tcp/{port}" followed, in canonical form, by
// "/p2p/{transport id}", "/mf/{node id}" and "/api/{api port}", each optional.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mw_core/config.hpp"
#include "mw_core/identity.hpp"

namespace marrowfen::api {

struct SplitPeerEntry {
    std::string proto;
    std::string host;
    std::optional<std::string> p2p_id;
    std::optional<std::string> node_id;
    std::optional<uint16_t> api_port;
    uint16_t tcp_port = 0;
};

std::optional<SplitPeerEntry> split_peer_entry(std::string_view entry);
std::string join_peer_entry(const SplitPeerEntry& e);
std::optional<std::string> canonical_peer_entry(std::string_view entry);
// Host and API port (7878 without a readable "/api/" part).
std::optional<std::pair<std::string, uint16_t>> parse_peer_multiaddr(std::string_view entry);
// (id, base) for display: the node id after "/mf/", else the transport id; base without them.
std::pair<std::string, std::string> peer_entry_parts(std::string_view entry);
std::string peer_entry_p2p_id(std::string_view entry);
std::optional<std::string> our_api_multiaddr(const mw_core::config::Config& config, const mw_core::PeerId& own);
bool is_loopback_host(std::string_view host);

using SeenMap = std::map<std::string, std::chrono::steady_clock::time_point>;
inline constexpr size_t kMaxKnownPeers = 1024;

// Adds or merges an entry (same host, ASCII case ignored, and TCP port); true when appended.
bool push_known_peer(std::vector<std::string>& list, SeenMap& seen, std::string entry, bool refresh,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The entries that may be told to a requester at `client_ip`.
std::vector<std::string> exchange_visible_peers(const std::vector<std::string>& known,
                                                const std::set<std::string>& exchange_only,
                                                std::string_view client_ip);

}  // namespace marrowfen::api
