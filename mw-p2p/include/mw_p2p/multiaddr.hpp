#pragma once
// Multiaddresses in text ("/ip4/1.2.3.4/tcp/9418/p2p/12D3KooW...") and binary form. Known
// protocols: ip4, ip6, tcp, udp, dns, dns4, dns6, p2p. Anything else is refused when parsed;
// readers of peer-supplied address lists drop such an address and keep the rest.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mw_p2p/p2p_error.hpp"
#include "mw_p2p/peer_id.hpp"

namespace mw_p2p {

enum class Proto : uint32_t {
    Ip4 = 4,
    Tcp = 6,
    Dns = 53,
    Dns4 = 54,
    Dns6 = 55,
    Ip6 = 41,
    Udp = 273,
    P2p = 421,
};

std::string_view proto_name(Proto p);

struct Component {
    Proto proto;
    // Binary value: 4/16 address bytes, 2-byte big-endian port, UTF-8 host name, multihash bytes.
    std::vector<uint8_t> value;

    bool operator==(const Component&) const = default;
};

class Multiaddr {
public:
    Multiaddr() = default;
    static Result<Multiaddr> parse(std::string_view text);
    static Result<Multiaddr> from_bytes(std::span<const uint8_t> bytes);
    // "/ip4/{a}/tcp/{port}" or "/ip6/{a}/tcp/{port}" from an IP literal.
    static Result<Multiaddr> from_ip_port(std::string_view ip, uint16_t port);

    std::string to_string() const;
    std::vector<uint8_t> to_bytes() const;

    const std::vector<Component>& components() const { return parts_; }
    bool empty() const { return parts_.empty(); }

    // The peer id of the last "/p2p/" component, if any.
    std::optional<PeerId> peer_id() const;
    // A copy without a trailing "/p2p/" component.
    Multiaddr without_peer_id() const;
    // A copy with "/p2p/{id}" appended (replacing a trailing one).
    Multiaddr with_peer_id(const PeerId& id) const;

    // Host and port of a leading ip/dns component followed by tcp, when that is what it is.
    struct TcpTarget {
        Proto host_proto;  // Ip4, Ip6, Dns, Dns4 or Dns6
        std::string host;  // address text or host name
        uint16_t port;
    };
    std::optional<TcpTarget> tcp_target() const;

    Multiaddr& push(Component c) {
        parts_.push_back(std::move(c));
        return *this;
    }
    bool operator==(const Multiaddr&) const = default;

private:
    std::vector<Component> parts_;
};

}  // namespace mw_p2p
