// The peer commands: bootstrap peers and name tags in the configuration, and what others need to
// reach this node.
#include <cctype>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "common.hpp"
#include "http.hpp"

namespace marrowfen::commands {

namespace {

using P = cli::PeerAction;

constexpr std::string_view kEntryForm = "/ip4/<IP>/tcp/<p2p_port>/mf/<peer_id>/api/<api_port>";

std::optional<uint16_t> port_of(std::string_view text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    auto v = std::stoul(std::string(text));
    if (v == 0 || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

bool dotted_ipv4(std::string_view text) {
    int parts = 0;
    for (size_t from = 0; from <= text.size(); ++parts) {
        auto to = text.find('.', from);
        if (to == std::string_view::npos) to = text.size();
        auto part = text.substr(from, to - from);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }) ||
            std::stoi(std::string(part)) > 255)
            return false;
        from = to + 1;
    }
    return parts == 4;
}

bool all_of_set(std::string_view text, std::string_view set) {
    return !text.empty() && text.find_first_not_of(set) == std::string_view::npos;
}

// What a bootstrap entry lacks to work: a refusal when the daemon could never use it, warnings
// when it would reach the node only in part.
struct EntryCheck {
    std::optional<std::string> refusal;
    std::vector<std::string> warnings;
};

EntryCheck check_entry(std::string_view text, const mw_core::Config& own) {
    EntryCheck out;
    std::vector<std::string_view> parts;
    if (!text.starts_with('/')) {
        out.refusal = "it does not start with /ip4/, /ip6/, /dns/ or /dns4/";
        return out;
    }
    for (size_t from = 1; from <= text.size();) {
        auto to = text.find('/', from);
        if (to == std::string_view::npos) to = text.size();
        parts.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    if (parts.size() < 4 || parts[2] != "tcp") {
        out.refusal = "it needs a host and a TCP port, as /ip4/<IP>/tcp/<p2p_port>";
        return out;
    }
    const auto proto = parts[0], host = parts[1];
    if (proto == "ip4") {
        if (!dotted_ipv4(host)) out.refusal = fmt::format("'{}' is not an IPv4 address", host);
        else if (host == "0.0.0.0") out.refusal = "0.0.0.0 is no address to dial";
    } else if (proto == "ip6") {
        if (!all_of_set(host, "0123456789abcdefABCDEF:.")) out.refusal = fmt::format("'{}' is not an IPv6 address", host);
    } else if (proto == "dns" || proto == "dns4") {
        if (!all_of_set(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-"))
            out.refusal = fmt::format("'{}' is not a host name", host);
    } else {
        out.refusal = fmt::format("'/{}/' is not /ip4/, /ip6/, /dns/ or /dns4/", proto);
    }
    if (out.refusal) return out;
    auto tcp = port_of(parts[3]);
    if (!tcp) {
        out.refusal = fmt::format("'{}' is not a TCP port", parts[3]);
        return out;
    }
    std::optional<uint16_t> api;
    bool has_mf = false;
    for (size_t i = 4; i < parts.size(); i += 2) {
        const auto key = parts[i];
        const auto value = i + 1 < parts.size() ? parts[i + 1] : std::string_view{};
        if (value.empty()) {
            out.refusal = fmt::format("'/{}/' has no value", key);
            return out;
        }
        if (key == "api") {
            api = port_of(value);
            if (!api) out.refusal = fmt::format("'{}' is not an API port", value);
        } else if (key == "mf") {
            has_mf = true;
            if (value.size() != 64 || !all_of_set(value, "0123456789abcdefABCDEF"))
                out.refusal = "the /mf/ part must be the node's 64-hex-digit peer id";
        } else if (key == "p2p") {
            if (!all_of_set(value, "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"))
                out.refusal = "the /p2p/ part must be a base58 transport id";
        } else {
            out.refusal = fmt::format("'/{}/' is not a part of a peer address (/p2p/, /mf/ or /api/)", key);
        }
        if (out.refusal) return out;
    }
    const bool loopback = host == "localhost" || host.starts_with("127.") || host == "::1";
    if (loopback && *tcp == own.p2p_port) {
        out.refusal = fmt::format("that is this node's own p2p port ({})", own.p2p_port);
        return out;
    }
    if (!api)
        out.warnings.push_back(fmt::format(
            "no /api/<port> part: the node's API is looked for on port 7878. If that node's api_port is another, "
            "the daemon cannot learn its peer id (\"Could not resolve marrowfen peer ID for bootstrap peer\") and "
            "clones and pushes through it fail. `marrowfen peer info` on that node prints the whole line ({}).",
            kEntryForm));
    else if (!has_mf)
        out.warnings.push_back("no /mf/<peer_id> part: the daemon learns the peer id from the node's API at start, "
                               "so that node must be running when this one starts.");
    return out;
}

Outcome peer_add(const Cli& cli, const P::Add& a) {
    MW_CMD_TRY(config, config_for(cli));
    auto checked = check_entry(a.address, config);
    if (checked.refusal) {
        std::fflush(stdout);
        fmt::print(stderr, "Not a usable peer address: {}: {}.\nThe form is {}; `marrowfen peer info` on that node prints it.\n",
                   a.address, *checked.refusal, kEntryForm);
        return refuse();
    }
    auto& peers = config.bootstrap_peers;
    if (std::find(peers.begin(), peers.end(), a.address) != peers.end()) {
        fmt::print("Peer already configured: {}\n", a.address);
        return 0;
    }
    auto added = update_config(cli, config, [&](mw_core::Config& c) {
        if (std::find(c.bootstrap_peers.begin(), c.bootstrap_peers.end(), a.address) == c.bootstrap_peers.end())
            c.bootstrap_peers.push_back(a.address);
    });
    if (!added) return added;
    for (const auto& w : checked.warnings) fmt::print(stderr, "Warning: {}\n", w);
    fmt::print("Added bootstrap peer: {}\n", a.address);
    if (own_daemon_running(cli, config)) print_waits_for_next_start("does not dial this peer");
    else fmt::print("Restart the daemon to connect.\n");
    return 0;
}

Outcome peer_list(const Cli& cli) {
    MW_CMD_TRY(config, config_for(cli));
    if (config.bootstrap_peers.empty()) {
        fmt::print("No bootstrap peers configured.\n");
        fmt::print("On the same LAN, peers are discovered automatically via mDNS.\n");
        fmt::print("For other nodes, paste the `marrowfen peer add` line that `marrowfen peer info` prints there.\n");
        return 0;
    }
    fmt::print("Bootstrap peers:\n");
    for (const auto& p : config.bootstrap_peers) fmt::print("  {}\n", p);
    return 0;
}

Outcome peer_remove(const Cli& cli, const P::Remove& a) {
    MW_CMD_TRY(config, config_for(cli));
    if (std::find(config.bootstrap_peers.begin(), config.bootstrap_peers.end(), a.address) == config.bootstrap_peers.end()) {
        fmt::print("Peer not found: {}\n", a.address);
        return 0;
    }
    if (auto r = update_config(cli, config, [&](mw_core::Config& c) { std::erase(c.bootstrap_peers, a.address); }); !r)
        return r;
    fmt::print("Removed bootstrap peer: {}\n", a.address);
    if (own_daemon_running(cli, config)) print_waits_for_next_start("still dials this peer");
    return 0;
}

// The host part of advertise_addr when it names one ("/ip4/203.0.113.5/tcp/9418" gives "/ip4/203.0.113.5").
std::optional<std::string> advertised_host(const mw_core::Config& config) {
    if (!config.advertise_addr) return std::nullopt;
    std::string_view a = *config.advertise_addr;
    if (!(a.starts_with("/ip4/") || a.starts_with("/ip6/") || a.starts_with("/dns/") || a.starts_with("/dns4/")))
        return std::nullopt;
    auto second = a.find('/', 1);
    auto third = a.find('/', second + 1);
    auto host = a.substr(0, third);
    if (host.size() <= second + 1) return std::nullopt;
    return std::string(host);
}

Outcome peer_info(const Cli& cli) {
    MW_CMD_TRY(config, config_for(cli));
    MW_CMD_TRY(identity, load_identity(cli));
    auto port = config.p2p_port;
    const auto advertised = advertised_host(config);
    const std::string host = advertised.value_or("/ip4/127.0.0.1");
    const auto line = fmt::format("marrowfen peer add {}/tcp/{}/mf/{}/api/{}", host, port, identity.peer_id().to_string(),
                                  config.api_port);
    fmt::print("=== Share this with other machines ===\n\n");
    if (auto tag = name_tag(identity.peer_id())) fmt::print("Peer name: {}\n", *tag);
    fmt::print("Peer ID: {}\n", identity.peer_id().to_string());
    fmt::print("P2P port: {}\n", port);
    fmt::print("API port: {}\n", config.api_port);
    fmt::print("\nOn other nodes, run:\n  {}\n", line);
    if (!advertised)
        fmt::print("\n127.0.0.1 reaches this node from this machine only; from other machines put this machine's\n"
                   "address in its place (or set advertise_addr in the configuration).\n");
    fmt::print("\nThen restart the daemon on both machines.\n");
    fmt::print("\nFor internet access, forward ports {} and {} and use your public IP.\n", port, config.api_port);
    return 0;
}

Outcome peer_alias(const Cli& cli, const P::Alias& a) {
    auto hash = a.tag.rfind('#');
    if (hash == std::string::npos) {
        fmt::print(stderr, "Tag must be in name#disc format (e.g., desktop#a1b2)\n");
        return refuse();
    }
    bool hex = a.peer_id.size() == 64 &&
               std::all_of(a.peer_id.begin(), a.peer_id.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (!hex) {
        fmt::print(stderr, "Peer ID must be a 64-character hex string\n");
        return refuse();
    }
    auto disc = a.tag.substr(hash + 1);
    if (!a.peer_id.starts_with(disc))
        fmt::print(stderr, "Warning: discriminator '{}' does not match peer ID prefix '{}'\n", disc, a.peer_id.substr(0, 4));
    MW_CMD_TRY(config, config_for(cli));
    if (auto r = update_config(cli, config, [&](mw_core::Config& c) { c.peer_names[a.tag] = a.peer_id; }); !r) return r;
    fmt::print("Alias saved: {} -> {}\n", a.tag, a.peer_id);
    if (own_daemon_running(cli, config)) print_waits_for_next_start("does not resolve this tag");
    return 0;
}

}  // namespace

Outcome peer(const Cli& cli, const cli::PeerAction& action) {
    return std::visit(
        [&](const auto& leaf) -> Outcome {
            using T = std::decay_t<decltype(leaf)>;
            if constexpr (std::is_same_v<T, P::Add>) return peer_add(cli, leaf);
            else if constexpr (std::is_same_v<T, P::List>) return peer_list(cli);
            else if constexpr (std::is_same_v<T, P::Remove>) return peer_remove(cli, leaf);
            else if constexpr (std::is_same_v<T, P::Info>) return peer_info(cli);
            else return peer_alias(cli, leaf);
        },
        action.leaf);
}

}  // namespace marrowfen::commands
