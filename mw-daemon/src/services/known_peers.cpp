// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "mw_daemon/services/known_peers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <charconv>
#include <cstring>

#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"

namespace marrowfen::api {

namespace {

std::vector<std::string_view> split_slash(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto p = s.find('/');
        out.push_back(s.substr(0, p));
        if (p == std::string_view::npos) break;
        s.remove_prefix(p + 1);
    }
    return out;
}

bool is_proto(std::string_view c) { return c == "ip4" || c == "ip6" || c == "dns" || c == "dns4"; }

// A 16-bit unsigned decimal, optionally led by one "+".
std::optional<uint16_t> read_port(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct Ip {
    bool v6 = false;
    std::array<uint8_t, 16> b{};
};

std::optional<Ip> parse_ip(std::string_view text) {
    std::string s(text);
    Ip ip;
    if (::inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) return ip;
    if (::inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
        ip.v6 = true;
        return ip;
    }
    return std::nullopt;
}

bool unspecified(const Ip& ip) {
    size_t n = ip.v6 ? 16 : 4;
    return std::all_of(ip.b.begin(), ip.b.begin() + n, [](uint8_t x) { return x == 0; });
}

bool v4_in(const Ip& ip, uint8_t a, uint8_t b, uint8_t c, int prefix) {
    uint32_t addr = (uint32_t(ip.b[0]) << 24) | (uint32_t(ip.b[1]) << 16) | (uint32_t(ip.b[2]) << 8) | ip.b[3];
    uint32_t net = (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8);
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    return (addr & mask) == (net & mask);
}

bool v6_loopback(const Ip& ip) {
    for (int i = 0; i < 15; ++i)
        if (ip.b[i]) return false;
    return ip.b[15] == 1;
}

bool v6_unique_local(const Ip& ip) { return (ip.b[0] & 0xfe) == 0xfc; }

// Host and TCP port as split_peer_entry reads them, without building the parts: the known-peer
// list is scanned with this on every push.
std::optional<std::pair<std::string_view, uint16_t>> host_and_tcp_port(std::string_view entry) {
    std::optional<std::string_view> host;
    std::optional<uint16_t> port;
    bool proto_seen = false, tcp_seen = false, want_host = false, want_port = false;
    size_t start = 0;
    for (;;) {
        auto p = entry.find('/', start);
        auto c = entry.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
        bool is_host = false;
        if (want_host) {
            if (c.empty()) return std::nullopt;
            host = c;
            want_host = false;
            is_host = true;
        } else if (want_port) {
            port = read_port(c);
            if (!port) return std::nullopt;
            want_port = false;
        }
        // The host is a value, never a marker.
        if (!is_host && !proto_seen && !host && is_proto(c)) proto_seen = want_host = true;
        else if (!is_host && !tcp_seen && c == "tcp") tcp_seen = want_port = true;
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    if (!host || !port) return std::nullopt;
    return std::pair{*host, *port};
}

}  // namespace

std::optional<SplitPeerEntry> split_peer_entry(std::string_view entry) {
    auto c = split_slash(entry);
    SplitPeerEntry e;
    size_t pi = c.size();
    for (size_t i = 0; i < c.size(); ++i)
        if (is_proto(c[i])) {
            pi = i;
            break;
        }
    if (pi == c.size() || pi + 1 >= c.size() || c[pi + 1].empty()) return std::nullopt;
    e.proto = std::string(c[pi]);
    e.host = std::string(c[pi + 1]);
    // An "ip4" host that is not a plain dotted quad reads as another address to some parsers.
    if (e.proto == "ip4" && !strict_ipv4(e.host)) return std::nullopt;
    // The host is a value, never a marker: a host named "tcp", "p2p", "mf" or "api" stays the host.
    const size_t host_at = pi + 1;
    size_t tcp = 0;
    while (tcp < c.size() && (c[tcp] != "tcp" || tcp == host_at)) ++tcp;
    if (tcp + 1 >= c.size()) return std::nullopt;
    auto port = read_port(c[tcp + 1]);
    if (!port) return std::nullopt;
    e.tcp_port = *port;
    for (size_t i = 0; i < c.size(); ++i) {
        if (i == host_at || (c[i] != "p2p" && c[i] != "mf" && c[i] != "api")) continue;
        if (i + 1 < c.size()) {
            auto v = c[i + 1];
            if (c[i] == "p2p" && !e.p2p_id && !v.empty()) e.p2p_id = std::string(v);
            if (c[i] == "mf" && !e.node_id && !v.empty()) e.node_id = std::string(v);
            if (c[i] == "api" && !e.api_port) e.api_port = read_port(v);
        }
        ++i;
    }
    return e;
}

std::string join_peer_entry(const SplitPeerEntry& e) {
    std::string out = "/" + e.proto + "/" + e.host + "/tcp/" + std::to_string(e.tcp_port);
    if (e.p2p_id) out += "/p2p/" + *e.p2p_id;
    if (e.node_id) out += "/mf/" + *e.node_id;
    if (e.api_port) out += "/api/" + std::to_string(*e.api_port);
    return out;
}

std::optional<std::string> canonical_peer_entry(std::string_view entry) {
    auto s = split_peer_entry(entry);
    if (!s) return std::nullopt;
    return join_peer_entry(*s);
}

std::optional<std::pair<std::string, uint16_t>> parse_peer_multiaddr(std::string_view entry) {
    auto c = split_slash(entry);
    size_t pi = c.size();
    for (size_t i = 0; i < c.size(); ++i)
        if (is_proto(c[i])) {
            pi = i;
            break;
        }
    if (pi == c.size() || pi + 1 >= c.size()) return std::nullopt;
    if (c[pi] == "ip4" && !strict_ipv4(c[pi + 1])) return std::nullopt;
    uint16_t api = 7878;
    size_t a = 0;
    while (a < c.size() && (c[a] != "api" || a == pi + 1)) ++a;
    if (a + 1 < c.size())
        if (auto p = read_port(c[a + 1])) api = *p;
    return std::pair{std::string(c[pi + 1]), api};
}

std::pair<std::string, std::string> peer_entry_parts(std::string_view entry) {
    std::string_view marker;
    if (entry.find("/mf/") != std::string_view::npos) marker = "/mf/";
    else if (entry.find("/p2p/") != std::string_view::npos) marker = "/p2p/";
    std::string id;
    std::string_view base = entry;
    if (!marker.empty()) {
        auto at = entry.find(marker);
        auto rest = entry.substr(at + marker.size());
        size_t cut = rest.size();
        for (std::string_view m : {"/api/", "/p2p/", "/mf/"}) cut = std::min(cut, rest.find(m) == std::string_view::npos ? rest.size() : rest.find(m));
        id = std::string(rest.substr(0, cut));
        base = entry.substr(0, at);
    }
    if (auto p = base.find("/api/"); p != std::string_view::npos) base = base.substr(0, p);
    if (auto p = base.find("/p2p/"); p != std::string_view::npos) base = base.substr(0, p);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return {id, std::string(base)};
}

std::string peer_entry_p2p_id(std::string_view entry) {
    auto at = entry.find("/p2p/");
    if (at == std::string_view::npos) return {};
    auto rest = entry.substr(at + 5);
    return std::string(rest.substr(0, rest.find('/')));
}

std::optional<std::string> our_api_multiaddr(const mw_core::config::Config& config, const mw_core::PeerId& own) {
    if (!config.advertise_addr) return std::nullopt;
    std::string out = *config.advertise_addr;
    out += out.ends_with('/') ? "mf/" : "/mf/";
    out += own.to_string();
    return out;
}

bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "::1" || iequals(host, "localhost");
}

std::optional<std::string> tag_bootstrap_addr(std::string_view addr, std::string_view id) {
    if (!mw_core::PeerId::from_str(id) || !parse_peer_multiaddr(addr)) return std::nullopt;
    auto c = split_slash(addr);
    std::string out;
    bool first = true;
    for (size_t i = 0; i < c.size(); ++i) {
        if (c[i] == "mf") {
            ++i;  // the id after it goes too
            continue;
        }
        if (!first) out += '/';
        out += c[i];
        first = false;
    }
    if (!out.ends_with('/')) out += '/';
    out += "mf/";
    out += id;
    return out;
}

std::string url_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return "[" + std::string(host) + "]";
    return std::string(host);
}

std::string url_path_segment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(ch);
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace marrowfen::api

// A check of calls between nodes, beside the entry parsing that shares its address reading.
namespace marrowfen::fetch {

bool dial_blocked(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "169.254.169.254") return true;
    constexpr uint32_t kMetadata = (169u << 24) | (254u << 16) | (169u << 8) | 254u;
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // A decimal integer, an optional plus sign first.
    if (auto digits = host.starts_with('+') ? host.substr(1) : host;
        !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && p == digits.data() + digits.size() && v == kMetadata) return true;
    }
    // Four decimal parts, leading zeros read as decimal as some parsers do.
    {
        uint32_t addr = 0;
        int parts = 0;
        bool ok = true;
        for (size_t i = 0; ok && i <= host.size();) {
            auto dot = host.find('.', i);
            auto part = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
            ok = !part.empty() && part.size() <= 8 && std::all_of(part.begin(), part.end(), is_digit);
            unsigned v = 0;
            for (char c : part) v = v * 10 + static_cast<unsigned>(c - '0');
            ok = ok && v <= 255;
            addr = (addr << 8) | v;
            ++parts;
            if (dot == std::string_view::npos) break;
            i = dot + 1;
        }
        if (ok && parts == 4 && addr == kMetadata) return true;
    }
    const std::string text(host);
    // The forms the system resolver reads as IPv4: octal, hexadecimal, fewer than four parts.
    if (in_addr a{}; ::inet_aton(text.c_str(), &a) != 0 && ntohl(a.s_addr) == kMetadata) return true;
    // IPv4-mapped IPv6.
    if (auto ip = api::parse_ip(text); ip && ip->v6) {
        static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::equal(mapped, mapped + 12, ip->b.begin()) && ip->b[12] == 169 && ip->b[13] == 254 &&
               ip->b[14] == 169 && ip->b[15] == 254;
    }
    return false;
}

}  // namespace marrowfen::fetch

namespace marrowfen::api {

bool strict_ipv4(std::string_view host) {
    // inet_pton reads exactly four decimal parts without leading zeros.
    in_addr a{};
    return ::inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
}

std::optional<std::string> resolve_peer_id(const mw_core::config::Config& config, const mw_core::PeerId& own,
                                           std::string_view name) {
    if (name.size() == 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return std::string(name);
    if (auto id = config.resolve_peer(name)) return id->to_string();
    if (auto display = mw_core::identity::load_display_name();
        display && mw_core::PeerName{*display, own}.short_tag() == name)
        return own.to_string();
    return std::nullopt;
}

namespace {
bool names_peer(std::string_view entry, std::string_view marker, std::string_view id) {
    std::string needle = std::string(marker) + std::string(id);
    return entry.find(needle + "/") != std::string_view::npos || entry.ends_with(needle);
}
}  // namespace

std::vector<std::pair<std::string, uint16_t>> peer_api_addresses(const std::vector<std::string>& known_peers,
                                                                std::string_view peer_id,
                                                                const std::set<std::string>* passed_over) {
    struct Candidate {
        std::string host;
        uint16_t api_port;
        int score;
    };
    std::vector<Candidate> cands;
    for (const auto& entry : known_peers) {
        if (!names_peer(entry, "/mf/", peer_id)) continue;
        if (passed_over && passed_over->contains(entry)) continue;
        auto c = split_slash(entry);
        auto proto = std::find_if(c.begin(), c.end(), is_proto);
        if (proto == c.end() || proto + 1 == c.end()) continue;
        std::string host(*(proto + 1));
        if ((*proto == "ip4" && !strict_ipv4(host)) || fetch::dial_blocked(host)) continue;
        uint16_t tcp_port = 0;
        if (auto t = std::find(c.begin(), c.end(), std::string_view("tcp")); t != c.end() && t + 1 != c.end())
            tcp_port = read_port(*(t + 1)).value_or(0);
        auto a = std::find(c.begin(), c.end(), std::string_view("api"));
        if (a == c.end()) continue;
        auto port = a + 1 != c.end() ? read_port(*(a + 1)) : std::nullopt;
        int score = port ? 200 : 0;
        if (is_loopback_host(host)) score += 50;
        else if (host.starts_with("10.") || host.starts_with("172.") || host.starts_with("192.168.")) score += 100;
        else score += 150;
        score += tcp_port == 9418 ? 30 : tcp_port != 0 ? 10 : 0;
        cands.push_back({host, port.value_or(7878), score});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const auto& x, const auto& y) { return x.score > y.score; });
    std::vector<std::pair<std::string, uint16_t>> out;
    for (auto& c : cands) {
        std::pair a{std::move(c.host), c.api_port};
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
    return out;
}

std::optional<std::pair<std::string, uint16_t>> resolve_peer_api_address(
    const std::vector<std::string>& known_peers, const mw_core::config::Config& config, std::string_view peer_id,
    const std::set<std::string>* passed_over) {
    if (auto all = peer_api_addresses(known_peers, peer_id, passed_over); !all.empty()) {
        mw_core::log::info("marrowfen::api", "Resolved {} API to http://{}:{}", mw_core::sanitize_log(peer_id),
                           mw_core::sanitize_log(all[0].first), all[0].second);
        return std::move(all[0]);
    }
    if (config.bootstrap_peers.empty() || !names_peer(config.bootstrap_peers[0], "/p2p/", peer_id)) return std::nullopt;
    auto hp = parse_peer_multiaddr(config.bootstrap_peers[0]);
    if (!hp || fetch::dial_blocked(hp->first)) return std::nullopt;
    return hp;
}

std::optional<size_t> same_listener_index(const std::vector<std::string>& list, const SplitPeerEntry& entry) {
    // A host without letters has one spelling: an entry that does not hold it as text is no match,
    // and the list (up to 1,024 entries) is searched, not parsed entry by entry.
    const bool one_spelling = std::none_of(entry.host.begin(), entry.host.end(),
                                           [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    for (size_t i = 0; i < list.size(); ++i) {
        if (one_spelling && list[i].find(entry.host) == std::string::npos) continue;
        auto key = host_and_tcp_port(list[i]);
        if (key && iequals(key->first, entry.host) && key->second == entry.tcp_port) return i;
    }
    return std::nullopt;
}

bool push_known_peer(std::vector<std::string>& list, SeenMap& seen, std::string entry, bool refresh,
                     std::chrono::steady_clock::time_point now) {
    auto parts = split_peer_entry(entry);
    if (!parts) return false;
    return push_known_peer_at(list, seen, *parts, same_listener_index(list, *parts), refresh, now);
}

bool push_known_peer_at(std::vector<std::string>& list, SeenMap& seen, const SplitPeerEntry& parts,
                        std::optional<size_t> at, bool refresh, std::chrono::steady_clock::time_point now) {
    if (auto ip = parse_ip(parts.host); ip && unspecified(*ip)) return false;
    if (at && *at < list.size()) {
        auto& existing = list[*at];
        auto ex = split_peer_entry(existing);
        if (!ex) ex = parts;
        if (!ex->p2p_id) ex->p2p_id = parts.p2p_id;
        if (!ex->node_id) ex->node_id = parts.node_id;
        if (!ex->api_port) ex->api_port = parts.api_port;
        auto merged = join_peer_entry(*ex);
        if (merged != existing) {
            seen.erase(existing);
            existing = merged;
        }
        if (refresh) seen[merged] = now;
        else seen.try_emplace(merged, now);
        return false;
    }
    auto text = join_peer_entry(parts);
    seen[text] = now;
    if (list.size() >= kMaxKnownPeers) {
        seen.erase(list.front());
        list.erase(list.begin());
    }
    list.push_back(std::move(text));
    return true;
}

ExchangeScope exchange_scope(std::string_view client_ip) {
    auto req = parse_ip(client_ip);
    if (req && (req->v6 ? v6_loopback(*req) : v4_in(*req, 127, 0, 0, 8))) return ExchangeScope::Loopback;
    if (req && (req->v6 ? v6_unique_local(*req)
                        : v4_in(*req, 10, 0, 0, 8) || v4_in(*req, 172, 16, 0, 12) || v4_in(*req, 192, 168, 0, 16) ||
                              v4_in(*req, 169, 254, 0, 16)))
        return ExchangeScope::Private;
    return ExchangeScope::Public;
}

std::vector<std::string> exchange_visible_peers(const std::vector<std::string>& known,
                                                const std::set<std::string>& exchange_only,
                                                std::string_view client_ip) {
    const auto scope = exchange_scope(client_ip);
    const bool loopback = scope == ExchangeScope::Loopback, priv = scope == ExchangeScope::Private;
    std::vector<std::string> out;
    for (const auto& e : known) {
        if (exchange_only.contains(e)) continue;
        auto hp = parse_peer_multiaddr(e);
        if (!hp) continue;
        auto ip = parse_ip(hp->first);
        if (ip && unspecified(*ip)) continue;
        if (loopback) {
            out.push_back(e);
            continue;
        }
        if (is_loopback_host(hp->first)) continue;
        if (priv || !ip) {
            out.push_back(e);
            continue;
        }
        bool withheld;
        if (!ip->v6) {
            bool bcast = ip->b[0] == 255 && ip->b[1] == 255 && ip->b[2] == 255 && ip->b[3] == 255;
            withheld = v4_in(*ip, 10, 0, 0, 8) || v4_in(*ip, 127, 0, 0, 8) || v4_in(*ip, 172, 16, 0, 12) ||
                       v4_in(*ip, 192, 168, 0, 16) || v4_in(*ip, 169, 254, 0, 16) || bcast ||
                       v4_in(*ip, 192, 0, 2, 24) || v4_in(*ip, 198, 51, 100, 24) || v4_in(*ip, 203, 0, 113, 24);
        } else {
            withheld = v6_loopback(*ip) || v6_unique_local(*ip);
        }
        if (!withheld) out.push_back(e);
    }
    return out;
}

}  // namespace marrowfen::api
#pragma GCC diagnostic pop
