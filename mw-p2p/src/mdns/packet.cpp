#include "mw_p2p/mdns/packet.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace mw_p2p::mdns {

namespace {

constexpr uint16_t type_ptr = 12, type_txt = 16, type_any = 255, class_in = 1;

void put16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
    put16(o, static_cast<uint16_t>(v >> 16));
    put16(o, static_cast<uint16_t>(v));
}
void put_name(std::vector<uint8_t>& o, std::string_view name) {
    while (!name.empty()) {
        size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        o.push_back(static_cast<uint8_t>(label.size()));
        o.insert(o.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    o.push_back(0);
}
void header(std::vector<uint8_t>& o, uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ar) {
    put16(o, id);
    put16(o, flags);
    put16(o, qd);
    put16(o, an);
    put16(o, 0);
    put16(o, ar);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

struct Reader {
    std::span<const uint8_t> p;
    size_t pos = 0;
    bool ok = true;

    uint16_t u16() {
        if (pos + 2 > p.size()) return ok = false, 0;
        uint16_t v = static_cast<uint16_t>(p[pos] << 8 | p[pos + 1]);
        pos += 2;
        return v;
    }
    uint32_t u32() {
        uint32_t hi = u16();
        return hi << 16 | u16();
    }
    // A name with compression pointers, which may only point backwards.
    std::string name() {
        std::string out;
        size_t at = pos;
        bool jumped = false;
        for (int hops = 0; hops < 128; ++hops) {
            if (at >= p.size()) return ok = false, std::string{};
            uint8_t len = p[at];
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= p.size()) return ok = false, std::string{};
                size_t target = static_cast<size_t>((len & 0x3F) << 8 | p[at + 1]);
                if (!jumped) pos = at + 2;
                if (target >= at) return ok = false, std::string{};
                jumped = true;
                at = target;
                continue;
            }
            if (len & 0xC0) return ok = false, std::string{};
            if (len == 0) {
                if (!jumped) pos = at + 1;
                return out;
            }
            if (at + 1 + len > p.size() || out.size() + len + 1 > 255) return ok = false, std::string{};
            if (!out.empty()) out.push_back('.');
            out.append(reinterpret_cast<const char*>(p.data() + at + 1), len);
            at += 1 + len;
        }
        return ok = false, std::string{};
    }
};

}  // namespace

std::vector<uint8_t> build_query(uint16_t id) {
    std::vector<uint8_t> o;
    header(o, id, 0, 1, 0, 0);
    put_name(o, service_name);
    put16(o, type_ptr);
    put16(o, class_in);
    return o;
}

std::vector<uint8_t> build_response(std::string_view peer_name, const std::vector<Multiaddr>& addrs, uint32_t ttl) {
    const std::string instance = std::string(peer_name) + "." + std::string(service_name);
    std::vector<uint8_t> body;
    // PTR answer.
    put_name(body, service_name);
    put16(body, type_ptr);
    put16(body, class_in);
    put32(body, ttl);
    std::vector<uint8_t> target;
    put_name(target, instance);
    put16(body, static_cast<uint16_t>(target.size()));
    body.insert(body.end(), target.begin(), target.end());
    uint16_t additionals = 0;
    for (const auto& a : addrs) {
        std::string txt = "dnsaddr=" + a.to_string();
        if (txt.size() > 255) continue;
        std::vector<uint8_t> rr;
        put_name(rr, instance);
        put16(rr, type_txt);
        put16(rr, class_in);
        put32(rr, ttl);
        put16(rr, static_cast<uint16_t>(txt.size() + 1));
        rr.push_back(static_cast<uint8_t>(txt.size()));
        rr.insert(rr.end(), txt.begin(), txt.end());
        if (12 + body.size() + rr.size() > max_packet) break;
        body.insert(body.end(), rr.begin(), rr.end());
        ++additionals;
    }
    std::vector<uint8_t> o;
    header(o, 0, 0x8400, 0, 1, additionals);
    o.insert(o.end(), body.begin(), body.end());
    return o;
}

std::optional<Parsed> parse_packet(std::span<const uint8_t> packet) {
    Reader r{packet};
    r.u16();  // id
    uint16_t flags = r.u16();
    uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
    if (!r.ok) return std::nullopt;
    Parsed out;
    out.is_response = flags & 0x8000;
    for (uint16_t i = 0; i < qd; ++i) {
        std::string n = r.name();
        uint16_t t = r.u16();
        r.u16();
        if (!r.ok) return std::nullopt;
        if (!out.is_response && iequals(n, service_name) && (t == type_ptr || t == type_any)) out.asks_for_service = true;
    }
    if (!out.is_response) return out;

    std::vector<std::string> instances;
    std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> txts;  // lower-cased name
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower((unsigned char)c));
        return s;
    };
    const uint32_t records = static_cast<uint32_t>(an) + ns + ar;
    for (uint32_t i = 0; i < records; ++i) {
        std::string n = r.name();
        uint16_t t = r.u16();
        r.u16();
        uint32_t ttl = r.u32();
        uint16_t len = r.u16();
        if (!r.ok || r.pos + len > packet.size()) return std::nullopt;
        size_t end = r.pos + len;
        if (t == type_ptr && iequals(n, service_name)) {
            std::string target = r.name();
            if (!r.ok || r.pos > end) return std::nullopt;
            instances.push_back(lower(target));
        } else if (t == type_txt) {
            size_t at = r.pos;
            while (at < end) {
                size_t l = packet[at];
                if (at + 1 + l > end) return std::nullopt;
                txts[lower(n)].emplace_back(std::string(reinterpret_cast<const char*>(packet.data() + at + 1), l), ttl);
                at += 1 + l;
            }
        }
        r.pos = end;
    }
    for (const auto& inst : instances) {
        auto it = txts.find(inst);
        if (it == txts.end()) continue;
        for (const auto& [s, ttl] : it->second) {
            if (!s.starts_with("dnsaddr=")) continue;
            auto ma = Multiaddr::parse(std::string_view(s).substr(8));
            if (!ma) continue;
            auto id = ma->peer_id();
            if (!id) continue;
            out.peers.push_back(Discovered{*id, ma->without_peer_id(), ttl});
        }
    }
    return out;
}

}  // namespace mw_p2p::mdns
