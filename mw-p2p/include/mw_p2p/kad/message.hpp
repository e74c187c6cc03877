#pragma once
// The DHT's wire message and its reader and writer. Messages travel with an unsigned-varint
// length prefix and may be at most 16384 bytes long.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mw_p2p/p2p_error.hpp"
#include "mw_p2p/kad/record.hpp"
#include "mw_p2p/multiaddr.hpp"
#include "mw_p2p/peer_id.hpp"

namespace mw_p2p::kad {

inline constexpr size_t max_message_size = 16384;

enum class MessageType { PutValue = 0, GetValue = 1, AddProvider = 2, GetProviders = 3, FindNode = 4, Ping = 5 };
enum class ConnectionType { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };

struct KadPeer {
    PeerId id;
    std::vector<Multiaddr> addrs;
    ConnectionType connection = ConnectionType::NotConnected;
    bool operator==(const KadPeer&) const = default;
};

struct WireRecord {
    Bytes key;
    Bytes value;
    bool operator==(const WireRecord&) const = default;
};

struct Message {
    MessageType type = MessageType::Ping;
    Bytes key;
    std::optional<WireRecord> record;
    std::vector<KadPeer> closer_peers;
    std::vector<KadPeer> provider_peers;
    bool operator==(const Message&) const = default;
};

// Refuses input over `max_message_size`, bad protobuf and unknown message types. Peers with an
// id that is no peer id are dropped, as are addresses that do not parse; the rest is kept.
Result<Message> decode_message(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_message(const Message& msg);
// The encoded length, without the length prefix.
size_t encoded_size(const Message& msg);

}  // namespace mw_p2p::kad
