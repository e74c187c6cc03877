// The peer commands: bootstrap peers and name tags in the configuration, and what others need to
// reach this node.
#include <cctype>
#include <cstdio>

#include <fmt/core.h>

#include "common.hpp"

namespace marrowfen::commands {

namespace {

using P = cli::PeerAction;

Outcome peer_add(const Cli& cli, const P::Add& a) {
    MW_CMD_TRY(config, config_for(cli));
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
    fmt::print("Added bootstrap peer: {}\n", a.address);
    fmt::print("Restart the daemon to connect.\n");
    return 0;
}

Outcome peer_list(const Cli& cli) {
    MW_CMD_TRY(config, config_for(cli));
    if (config.bootstrap_peers.empty()) {
        fmt::print("No bootstrap peers configured.\n");
        fmt::print("On the same LAN, peers are discovered automatically via mDNS.\n");
        fmt::print("For remote peers, use: marrowfen peer add /ip4/<IP>/tcp/9418\n");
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
    return 0;
}

Outcome peer_info(const Cli& cli) {
    MW_CMD_TRY(config, config_for(cli));
    MW_CMD_TRY(identity, load_identity(cli));
    auto port = config.p2p_port;
    fmt::print("=== Share this with other machines ===\n\n");
    if (auto tag = name_tag(identity.peer_id())) fmt::print("Peer name: {}\n", *tag);
    fmt::print("Peer ID: {}\n", identity.peer_id().to_string());
    fmt::print("P2P port: {}\n", port);
    fmt::print("\nOn other machines, run:\n");
    fmt::print("  marrowfen peer add /ip4/<THIS_MACHINE_IP>/tcp/{}\n", port);
    fmt::print("\nExample (replace with your actual IP):\n");
    fmt::print("  marrowfen peer add /ip4/192.168.1.100/tcp/{}\n", port);
    fmt::print("\nThen restart the daemon on both machines.\n");
    fmt::print("\nFor internet access, forward port {} and use your public IP.\n", port);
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
