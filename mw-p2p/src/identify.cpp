#include "identify.hpp"

#include "identify.pb.h"

namespace mw_p2p::identify {

std::vector<uint8_t> encode(const IdentifyInfo& info, std::span<const uint8_t, 32> public_key) {
    pb::Identify m;
    m.set_protocolversion(info.protocol_version);
    m.set_agentversion(info.agent_version);
    auto key = encode_ed25519_public_key(public_key);
    m.set_publickey(key.data(), key.size());
    for (auto& a : info.listen_addrs) {
        auto b = a.to_bytes();
        m.add_listenaddrs(b.data(), b.size());
    }
    if (info.observed_addr) {
        auto b = info.observed_addr->to_bytes();
        m.set_observedaddr(b.data(), b.size());
    }
    for (auto& p : info.protocols) m.add_protocols(p);
    std::string s = m.SerializeAsString();
    return {s.begin(), s.end()};
}

Result<Decoded> decode(std::span<const uint8_t> bytes) {
    pb::Identify m;
    if (bytes.size() > max_message || !m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return fail(P2pError::Kind::Invalid, "malformed identify message");
    Decoded d;
    d.info.protocol_version = m.protocolversion();
    d.info.agent_version = m.agentversion();
    auto as_span = [](const std::string& s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    for (auto& a : m.listenaddrs()) {
        auto ma = Multiaddr::from_bytes(as_span(a));
        if (ma) d.info.listen_addrs.push_back(std::move(*ma));
    }
    if (m.has_observedaddr()) {
        auto ma = Multiaddr::from_bytes(as_span(m.observedaddr()));
        if (ma) d.info.observed_addr = std::move(*ma);
    }
    d.info.protocols.assign(m.protocols().begin(), m.protocols().end());
    if (m.has_publickey()) d.ed25519_key = decode_ed25519_public_key(as_span(m.publickey()));
    return d;
}

}  // namespace mw_p2p::identify
