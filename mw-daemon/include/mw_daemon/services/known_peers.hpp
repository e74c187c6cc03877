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
// Marks a bootstrap address with the node id its peer reported (replacing any "mf" part); nothing
// unless the id reads as a PeerId and the address has a host. Not canonical.
std::optional<std::string> tag_bootstrap_addr(std::string_view addr, std::string_view id);
// An IPv6 host in brackets for a URL; other hosts unchanged.
std::string url_host(std::string_view host);
// One percent-encoded path segment (unreserved characters pass).
std::string url_path_segment(std::string_view text);
}  // namespace marrowfen::api

namespace marrowfen::fetch {
// True for a host text that names the cloud metadata address: as text, dotted (leading zeros read
// as decimal too), as a decimal integer (an optional "+" first), in any form the system resolver
// reads as IPv4 (octal, hexadecimal, fewer parts), bracketed, or mapped into IPv6. A text check
// only: a name may still resolve to it, which the checked connect of calls between nodes refuses.
bool dial_blocked(std::string_view host);
}  // namespace marrowfen::fetch

namespace marrowfen::api {
// Exactly four decimal parts of 0..255 without leading zeros: the only "ip4" host an entry may have.
bool strict_ipv4(std::string_view host);
// A peer name to a 64-hex-digit node id: hex as is, configured names, or this node's own tag.
std::optional<std::string> resolve_peer_id(const mw_core::config::Config& config, const mw_core::PeerId& own,
                                           std::string_view name);
// The HTTP address of a peer's API from the known-peer entries that name it and carry "/api/",
// best score first; else from the first bootstrap entry naming its transport id. Entries in
// `passed_over` are no candidates: the push and anything carrying the cluster token skip those
// known only from other daemons' exchange answers, where anyone can claim an id.
std::optional<std::pair<std::string, uint16_t>> resolve_peer_api_address(
    const std::vector<std::string>& known_peers, const mw_core::config::Config& config, std::string_view peer_id,
    const std::set<std::string>* passed_over = nullptr);
// Every distinct API address the known-peer entries give for the peer, best score first (a node
// that moved is listed at its old address and its new one).
std::vector<std::pair<std::string, uint16_t>> peer_api_addresses(const std::vector<std::string>& known_peers,
                                                                std::string_view peer_id,
                                                                const std::set<std::string>* passed_over = nullptr);

using SeenMap = std::map<std::string, std::chrono::steady_clock::time_point>;
inline constexpr size_t kMaxKnownPeers = 1024;

// The position of the first listed entry on the same host (ASCII case ignored) and TCP port.
std::optional<size_t> same_listener_index(const std::vector<std::string>& list, const SplitPeerEntry& entry);

// Adds or merges an entry (same host, ASCII case ignored, and TCP port); true when appended.
bool push_known_peer(std::vector<std::string>& list, SeenMap& seen, std::string entry, bool refresh,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The same with the entry already split and its listener's position already looked up (nullopt:
// not listed), so a caller that needed the position scans the list once.
bool push_known_peer_at(std::vector<std::string>& list, SeenMap& seen, const SplitPeerEntry& entry,
                        std::optional<size_t> listed_at, bool refresh, std::chrono::steady_clock::time_point now);

// What a requester at `client_ip` may be told depends only on its kind, in this order.
enum class ExchangeScope : size_t { Loopback = 0, Private = 1, Public = 2 };
ExchangeScope exchange_scope(std::string_view client_ip);

// The entries that may be told to a requester at `client_ip`.
std::vector<std::string> exchange_visible_peers(const std::vector<std::string>& known,
                                                const std::set<std::string>& exchange_only,
                                                std::string_view client_ip);

}  // namespace marrowfen::api
