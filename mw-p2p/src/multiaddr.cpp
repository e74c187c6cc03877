#include "mw_p2p/multiaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "mw_p2p/varint.hpp"

namespace mw_p2p {

namespace {

struct ProtoDesc {
    Proto proto;
    std::string_view name;
    int size;  // fixed value size in bytes, -1 for length-prefixed
};

constexpr ProtoDesc protos[] = {
    {Proto::Ip4, "ip4", 4},   {Proto::Tcp, "tcp", 2},   {Proto::Dns, "dns", -1}, {Proto::Dns4, "dns4", -1},
    {Proto::Dns6, "dns6", -1}, {Proto::Ip6, "ip6", 16}, {Proto::Udp, "udp", 2},  {Proto::P2p, "p2p", -1},
};

const ProtoDesc* by_name(std::string_view n) {
    // "ipfs" is the old name of "p2p".
    if (n == "ipfs") n = "p2p";
    for (auto& p : protos)
        if (p.name == n) return &p;
    return nullptr;
}

const ProtoDesc* by_code(uint64_t c) {
    for (auto& p : protos)
        if (static_cast<uint64_t>(p.proto) == c) return &p;
    return nullptr;
}

bool is_dns(Proto p) { return p == Proto::Dns || p == Proto::Dns4 || p == Proto::Dns6; }

Result<std::vector<uint8_t>> value_from_text(Proto p, std::string_view t) {
    std::vector<uint8_t> v;
    switch (p) {
    case Proto::Ip4: {
        in_addr a{};
        std::string s(t);
        if (inet_pton(AF_INET, s.c_str(), &a) != 1) return fail(P2pError::Kind::Invalid, "invalid ip4 address");
        auto* b = reinterpret_cast<const uint8_t*>(&a);
        v.assign(b, b + 4);
        return v;
    }
    case Proto::Ip6: {
        in6_addr a{};
        std::string s(t);
        if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return fail(P2pError::Kind::Invalid, "invalid ip6 address");
        auto* b = reinterpret_cast<const uint8_t*>(&a);
        v.assign(b, b + 16);
        return v;
    }
    case Proto::Tcp:
    case Proto::Udp: {
        unsigned port = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), port);
        if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || port > 65535)
            return fail(P2pError::Kind::Invalid, "invalid port");
        v = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
        return v;
    }
    case Proto::Dns:
    case Proto::Dns4:
    case Proto::Dns6:
        if (t.empty() || t.find('/') != std::string_view::npos) return fail(P2pError::Kind::Invalid, "invalid dns name");
        v.assign(t.begin(), t.end());
        return v;
    case Proto::P2p: {
        auto id = PeerId::parse(t);
        if (!id) return std::unexpected(id.error());
        return id->bytes();
    }
    }
    return fail(P2pError::Kind::Invalid, "unknown protocol");
}

std::string value_to_text(const Component& c) {
    char buf[INET6_ADDRSTRLEN] = {};
    switch (c.proto) {
    case Proto::Ip4:
        inet_ntop(AF_INET, c.value.data(), buf, sizeof buf);
        return buf;
    case Proto::Ip6:
        inet_ntop(AF_INET6, c.value.data(), buf, sizeof buf);
        return buf;
    case Proto::Tcp:
    case Proto::Udp:
        return std::to_string((unsigned(c.value[0]) << 8) | c.value[1]);
    case Proto::Dns:
    case Proto::Dns4:
    case Proto::Dns6:
        return std::string(c.value.begin(), c.value.end());
    case Proto::P2p: {
        auto id = PeerId::from_bytes(c.value);
        return id ? id->to_base58() : std::string();
    }
    }
    return {};
}

}  // namespace

std::string_view proto_name(Proto p) {
    auto* d = by_code(static_cast<uint64_t>(p));
    return d ? d->name : std::string_view("?");
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
    if (text.empty() || text[0] != '/') return fail(P2pError::Kind::Invalid, "invalid multiaddr: must start with '/'");
    Multiaddr ma;
    size_t pos = 1;
    while (pos < text.size()) {
        size_t end = text.find('/', pos);
        std::string_view name = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (name.empty()) {
            // A trailing slash is tolerated, an empty component elsewhere is not.
            if (end == std::string_view::npos || end + 1 == text.size()) break;
            return fail(P2pError::Kind::Invalid, "invalid multiaddr: empty component");
        }
        auto* d = by_name(name);
        if (!d) return fail(P2pError::Kind::Invalid, "invalid multiaddr: unknown protocol " + std::string(name));
        if (end == std::string_view::npos) return fail(P2pError::Kind::Invalid, "invalid multiaddr: missing value");
        size_t vstart = end + 1;
        size_t vend = text.find('/', vstart);
        std::string_view val = text.substr(vstart, vend == std::string_view::npos ? vend : vend - vstart);
        auto v = value_from_text(d->proto, val);
        if (!v) return fail(P2pError::Kind::Invalid, "invalid multiaddr: " + v.error().message);
        ma.parts_.push_back({d->proto, std::move(*v)});
        if (vend == std::string_view::npos) break;
        pos = vend + 1;
    }
    if (ma.parts_.empty()) return fail(P2pError::Kind::Invalid, "invalid multiaddr: empty");
    return ma;
}

Result<Multiaddr> Multiaddr::from_bytes(std::span<const uint8_t> bytes) {
    Multiaddr ma;
    while (!bytes.empty()) {
        auto code = varint::decode(bytes);
        if (!code) return fail(P2pError::Kind::Invalid, "invalid multiaddr bytes: bad code");
        bytes = bytes.subspan(code->len);
        auto* d = by_code(code->value);
        if (!d) return fail(P2pError::Kind::Invalid, "invalid multiaddr bytes: unknown protocol code");
        size_t size;
        if (d->size >= 0) {
            size = static_cast<size_t>(d->size);
        } else {
            auto len = varint::decode(bytes);
            if (!len) return fail(P2pError::Kind::Invalid, "invalid multiaddr bytes: bad length");
            bytes = bytes.subspan(len->len);
            if (len->value > bytes.size()) return fail(P2pError::Kind::Invalid, "invalid multiaddr bytes: truncated");
            size = static_cast<size_t>(len->value);
        }
        if (size > bytes.size()) return fail(P2pError::Kind::Invalid, "invalid multiaddr bytes: truncated");
        Component c{d->proto, {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)}};
        bytes = bytes.subspan(size);
        if (c.proto == Proto::P2p && !PeerId::from_bytes(c.value))
            return fail(P2pError::Kind::Invalid, "invalid multiaddr bytes: bad peer id");
        if (is_dns(c.proto) && (c.value.empty() || std::find(c.value.begin(), c.value.end(), '/') != c.value.end()))
            return fail(P2pError::Kind::Invalid, "invalid multiaddr bytes: bad dns name");
        ma.parts_.push_back(std::move(c));
    }
    if (ma.parts_.empty()) return fail(P2pError::Kind::Invalid, "invalid multiaddr bytes: empty");
    return ma;
}

Result<Multiaddr> Multiaddr::from_ip_port(std::string_view ip, uint16_t port) {
    Multiaddr ma;
    auto v4 = value_from_text(Proto::Ip4, ip);
    if (v4) {
        ma.parts_.push_back({Proto::Ip4, std::move(*v4)});
    } else {
        auto v6 = value_from_text(Proto::Ip6, ip);
        if (!v6) return fail(P2pError::Kind::Invalid, "not an IP address");
        ma.parts_.push_back({Proto::Ip6, std::move(*v6)});
    }
    ma.parts_.push_back({Proto::Tcp, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)}});
    return ma;
}

std::string Multiaddr::to_string() const {
    std::string out;
    for (auto& c : parts_) {
        out += '/';
        out += proto_name(c.proto);
        out += '/';
        out += value_to_text(c);
    }
    return out;
}

std::vector<uint8_t> Multiaddr::to_bytes() const {
    std::vector<uint8_t> out;
    for (auto& c : parts_) {
        varint::append(out, static_cast<uint64_t>(c.proto));
        if (by_code(static_cast<uint64_t>(c.proto))->size < 0) varint::append(out, c.value.size());
        out.insert(out.end(), c.value.begin(), c.value.end());
    }
    return out;
}

std::optional<PeerId> Multiaddr::peer_id() const {
    if (parts_.empty() || parts_.back().proto != Proto::P2p) return std::nullopt;
    auto id = PeerId::from_bytes(parts_.back().value);
    if (!id) return std::nullopt;
    return *id;
}

Multiaddr Multiaddr::without_peer_id() const {
    Multiaddr m = *this;
    if (!m.parts_.empty() && m.parts_.back().proto == Proto::P2p) m.parts_.pop_back();
    return m;
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
    Multiaddr m = without_peer_id();
    m.parts_.push_back({Proto::P2p, id.bytes()});
    return m;
}

std::optional<Multiaddr::TcpTarget> Multiaddr::tcp_target() const {
    if (parts_.size() < 2) return std::nullopt;
    auto& h = parts_[0];
    auto& t = parts_[1];
    if (t.proto != Proto::Tcp) return std::nullopt;
    if (h.proto != Proto::Ip4 && h.proto != Proto::Ip6 && !is_dns(h.proto)) return std::nullopt;
    for (size_t i = 2; i < parts_.size(); ++i)
        if (parts_[i].proto != Proto::P2p) return std::nullopt;
    return TcpTarget{h.proto, value_to_text(h), static_cast<uint16_t>((unsigned(t.value[0]) << 8) | t.value[1])};
}

}  // namespace mw_p2p
