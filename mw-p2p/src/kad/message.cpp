#include "mw_p2p/kad/message.hpp"

#include <string>

#include "kad.pb.h"

namespace mw_p2p::kad {

namespace {

std::string as_string(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

void to_proto(const KadPeer& p, pb::Message::Peer* out) {
    out->set_id(as_string(p.id.bytes()));
    for (const auto& a : p.addrs) out->add_addrs(as_string(a.to_bytes()));
    out->set_connection(static_cast<pb::Message::ConnectionType>(p.connection));
}

std::optional<KadPeer> from_proto(const pb::Message::Peer& p) {
    auto id = PeerId::from_bytes(std::span(reinterpret_cast<const uint8_t*>(p.id().data()), p.id().size()));
    if (!id) return std::nullopt;
    KadPeer out{*id, {}, ConnectionType::NotConnected};
    for (const auto& a : p.addrs()) {
        auto m = Multiaddr::from_bytes(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
        if (m) out.addrs.push_back(std::move(*m));
    }
    int c = p.connection();
    if (c >= 0 && c <= 3) out.connection = static_cast<ConnectionType>(c);
    return out;
}

pb::Message build(const Message& msg) {
    pb::Message m;
    m.set_type(static_cast<pb::Message::MessageType>(msg.type));
    if (!msg.key.empty()) m.set_key(as_string(msg.key));
    if (msg.record) {
        auto* r = m.mutable_record();
        r->set_key(as_string(msg.record->key));
        r->set_value(as_string(msg.record->value));
    }
    for (const auto& p : msg.closer_peers) to_proto(p, m.add_closerpeers());
    for (const auto& p : msg.provider_peers) to_proto(p, m.add_providerpeers());
    return m;
}

}  // namespace

Result<Message> decode_message(std::span<const uint8_t> bytes) {
    if (bytes.size() > max_message_size) return fail(P2pError::Kind::Invalid, "DHT message too large");
    pb::Message m;
    if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return fail(P2pError::Kind::Invalid, "malformed DHT message");
    int t = m.type();
    if (t < 0 || t > 5) return fail(P2pError::Kind::Invalid, "unknown DHT message type " + std::to_string(t));
    Message out;
    out.type = static_cast<MessageType>(t);
    out.key = as_bytes(m.key());
    if (m.has_record()) out.record = WireRecord{as_bytes(m.record().key()), as_bytes(m.record().value())};
    for (const auto& p : m.closerpeers())
        if (auto k = from_proto(p)) out.closer_peers.push_back(std::move(*k));
    for (const auto& p : m.providerpeers())
        if (auto k = from_proto(p)) out.provider_peers.push_back(std::move(*k));
    return out;
}

std::vector<uint8_t> encode_message(const Message& msg) {
    pb::Message m = build(msg);
    std::vector<uint8_t> out(m.ByteSizeLong());
    m.SerializeToArray(out.data(), static_cast<int>(out.size()));
    return out;
}

size_t encoded_size(const Message& msg) { return build(msg).ByteSizeLong(); }

}  // namespace mw_p2p::kad
