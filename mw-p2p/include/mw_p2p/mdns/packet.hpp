#pragma once
// The DNS packets of mDNS discovery: a query for "_p2p._udp.local" PTR, and the answer naming
// "<peer-name>._p2p._udp.local" with one TXT record "dnsaddr=<multiaddr>/p2p/<id>" per address.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mw_p2p/multiaddr.hpp"
#include "mw_p2p/peer_id.hpp"

namespace mw_p2p::mdns {

inline constexpr std::string_view service_name = "_p2p._udp.local";
inline constexpr size_t max_packet = 9000;

std::vector<uint8_t> build_query(uint16_t id);
// `addrs` carry "/p2p/<id>"; records that do not fit in one packet are left out.
std::vector<uint8_t> build_response(std::string_view peer_name, const std::vector<Multiaddr>& addrs, uint32_t ttl_secs);

struct Discovered {
    PeerId peer;
    Multiaddr addr;  // without "/p2p/"
    uint32_t ttl_secs;
};

struct Parsed {
    bool is_response = false;
    bool asks_for_service = false;   // a query with a PTR (or ANY) question for the service
    std::vector<Discovered> peers;   // from a response
};

// Nothing when the packet is no well-formed DNS message.
std::optional<Parsed> parse_packet(std::span<const uint8_t> packet);

}  // namespace mw_p2p::mdns
