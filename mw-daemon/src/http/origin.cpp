// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "http/origin.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "mw_daemon/services/known_peers.hpp"

namespace marrowfen::api {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Authority {
    std::string host;  // lower case; an IPv6 literal keeps its brackets
    std::optional<uint16_t> port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; nothing when it does not read that way.
std::optional<Authority> split_authority(std::string_view a) {
    Authority out;
    std::string_view rest;
    if (a.starts_with('[')) {
        auto close = a.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = lower(a.substr(0, close + 1));
        rest = a.substr(close + 1);
    } else {
        auto colon = a.find(':');
        out.host = lower(a.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
    }
    if (out.host.empty()) return std::nullopt;
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
        rest.remove_prefix(1);
        uint16_t p = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), p);
        if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
        out.port = p;
    }
    return out;
}

bool loopback_v4(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool host_name_is_ours(const std::string& host, const ClientAddr& local, const std::vector<std::string>& names) {
    if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]" || loopback_v4(host)) return true;
    if (std::find(names.begin(), names.end(), host) != names.end()) return true;
    if (local.ip.empty()) return false;
    return host == (local.v6 ? "[" + lower(local.ip) + "]" : lower(local.ip));
}

}  // namespace

std::vector<std::string> configured_host_names(const mw_core::config::Config& config) {
    std::vector<std::string> names;
    if (!config.advertise_addr) return names;
    auto hp = parse_peer_multiaddr(*config.advertise_addr);
    if (!hp || hp->first.empty()) return names;
    std::string host = lower(hp->first);
    // A DNS name may be written with its root dot; browsers send it without.
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    // The unspecified address names no host a browser could have been sent to.
    if (host == "0.0.0.0" || host == "[::]") return names;
    names.push_back(std::move(host));
    return names;
}

bool host_is_ours(std::string_view host, const ClientAddr& local, const std::vector<std::string>& names) {
    auto a = split_authority(host);
    return a && host_name_is_ours(a->host, local, names);
}

bool request_host_is_ours(const Request& req, const std::vector<std::string>& names) {
    auto host = req.header("host");
    return host && host_is_ours(*host, req.local, names);
}

std::optional<Response> foreign_origin_refusal(const Request& req, const std::vector<std::string>& names) {
    if (req.method == Method::Get || req.method == Method::Head || req.method == Method::Options) return std::nullopt;
    auto origin = req.header("origin");
    if (!origin) return std::nullopt;
    auto refuse = [] { return Response::text(403, "cross-origin request refused"); };
    std::string_view o = *origin;
    constexpr std::string_view scheme = "http://";
    if (o.size() < scheme.size() || lower(o.substr(0, scheme.size())) != scheme) return refuse();
    auto a = split_authority(o.substr(scheme.size()));
    if (!a || !host_name_is_ours(a->host, req.local, names)) return refuse();
    if (a->port.value_or(80) != req.local.port) return refuse();
    return std::nullopt;
}

}  // namespace marrowfen::api
#pragma GCC diagnostic pop
