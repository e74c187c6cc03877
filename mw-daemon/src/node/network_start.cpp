#include "node/network_start.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/core.h>

#include "market/market.hpp"
#include "services/caches.hpp"
#include "services/repo_manager.hpp"
#include "mw_core/log.hpp"
#include "mw_core/pow.hpp"
#include "mw_core/protocol.hpp"
#include "mw_core/dht_keys.hpp"
#include "mw_dht/node_loop.hpp"
#include "mw_lfs/blob_store.hpp"

namespace marrowfen::network {

namespace asio = boost::asio;
using mw_dht::node::DhtNode;
using mw_dht::node::DhtCommand;
using mw_dht::node::DhtNodeSender;

namespace {

constexpr std::string_view kLog = "marrowfen::network";

std::vector<std::string_view> split_slash(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        auto p = s.find('/', start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) return out;
        start = p + 1;
    }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal ignoring ASCII letter case only.
bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

mw_dht::node::Bytes bytes_of(const std::string& s) { return mw_dht::node::Bytes(s.begin(), s.end()); }

}  // namespace

std::optional<HostPort> tcp_host_port(std::string_view entry) {
    auto parts = split_slash(entry);
    std::optional<std::string_view> host;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "ip4" || parts[i] == "ip6" || parts[i] == "dns" || parts[i] == "dns4") {
            if (i + 1 >= parts.size()) return std::nullopt;
            host = parts[i + 1];
            break;
        }
    }
    if (!host) return std::nullopt;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] != "tcp") continue;
        if (i + 1 >= parts.size()) return std::nullopt;
        std::string_view p = parts[i + 1];
        if (p.starts_with('+')) p.remove_prefix(1);
        if (p.empty() || p.front() == '+' || p.front() == '-') return std::nullopt;
        uint16_t port = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
        if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
        return HostPort{*host, port};
    }
    return std::nullopt;
}

bool bootstrap_is_self(const mw_core::config::Config& config, std::string_view entry) {
    auto hp = tcp_host_port(entry);
    if (!hp || hp->port != config.p2p_port) return false;
    if (hp->host == "::1" || hp->host == "127.0.0.1" || iequals(hp->host, "localhost")) return true;
    if (!config.advertise_addr) return false;
    auto adv = tcp_host_port(*config.advertise_addr);
    return adv && iequals(hp->host, adv->host) && hp->port == adv->port;
}

std::optional<std::string> dht_bootstrap_addr(std::string_view entry) {
    if (auto p = entry.find("/api/"); p != std::string_view::npos) entry = entry.substr(0, p);
    if (auto p = entry.find("/mf/"); p != std::string_view::npos) entry = entry.substr(0, p);
    while (entry.ends_with('/')) entry.remove_suffix(1);
    if (entry.empty()) return std::nullopt;
    return std::string(entry);
}

std::vector<std::string> dialable_bootstrap_list(const mw_core::config::Config& config) {
    std::vector<std::string> out;
    for (const auto& e : config.bootstrap_peers) {
        if (bootstrap_is_self(config, e)) continue;
        if (auto d = dht_bootstrap_addr(e)) out.push_back(std::move(*d));
    }
    return out;
}

asio::awaitable<std::expected<DhtNode, mw_core::ContextError>> start_network(const mw_core::config::Config& config,
                                                                             const mw_core::Identity& identity) {
    // 1. The listen address: an IP literal, nothing else.
    std::string listen_text = config.p2p_listen.value_or("0.0.0.0");
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(listen_text, ec);
    if (ec || listen_text.find_first_of("[]%") != std::string::npos)
        co_return std::unexpected(mw_core::ContextError("bad p2p_listen address"));
    mw_core::log::info(kLog, "Starting DHT node on {}:{}", ip.to_string(), config.p2p_port);

    auto started = co_await mw_dht::node::start_on(identity, ip.to_string(), config.p2p_port, config.api_port,
                                                   config.enable_mdns);
    if (!started)
        co_return std::unexpected(mw_core::ContextError(fmt::format("p2p port {}: {} (set p2p_port in the configuration to another port)",
                                                                    config.p2p_port, started.error().message)));
    DhtNode node = std::move(*started);
    mw_core::log::info(kLog, "DHT node started");
    co_return std::move(node);
}

asio::awaitable<void> announce_at_start(DhtNodeSender node, mw_core::config::Config config,
                                        mw_core::Identity identity) {
    // 5. Bootstrap dials; each only queues a connect command.
    for (const auto& entry : config.bootstrap_peers) {
        if (bootstrap_is_self(config, entry)) {
            mw_core::log::info(kLog, "Skipping bootstrap dial to self: {}", entry);
            continue;
        }
        auto dial = dht_bootstrap_addr(entry);
        if (!dial) {
            mw_core::log::warn(kLog, "Bootstrap peer address has no dialable part: {}", entry);
            continue;
        }
        mw_core::log::info(kLog, "Connecting to bootstrap peer: {}", *dial);
        auto r = co_await node.connect_peer_str(*dial);
        if (!r) mw_core::log::warn(kLog, "Failed to connect to bootstrap peer {}: {}", entry, r.error().message);
    }

    // 6. Seeded repositories.
    repo_manager::RepoManager repos(config.data_dir);
    for (const auto& repo : config.repos) {
        if (!repo.seeding) continue;
        auto ann = repos.make_announcement(identity, repo);
        mw_core::log::info(kLog, "Announcing repo '{}' on the network", repo.name);
        DhtCommand cmd = DhtCommand::Announce{std::move(ann)};
        auto r = co_await node.send(std::move(cmd));
        if (!r)
            mw_core::log::warn(kLog, "Failed to announce '{}': failed to send announce command: {}", repo.name,
                               r.error().message());
    }

    // 7. The compute offer, with its proof of work.
    if (config.compute && config.compute->worker_enabled) {
        const auto& c = *config.compute;
        auto offer = dispatch::signed_offer_message(identity, c);
        if (!offer) {
            mw_core::log::warn(kLog, "Failed to announce compute offer: {}", offer.error());
        } else {
            mw_core::log::info(kLog, "Announcing compute worker: {} CPU, {} MB RAM, {} sats/hr", c.max_cpu_cores,
                               c.max_ram_mb, c.hourly_rate_sats);
            auto r = co_await node.announce_compute(std::move(*offer));
            if (!r) mw_core::log::warn(kLog, "Failed to announce compute offer: {}", r.error().message);
        }
    }

    // 8. Stored blobs, each seeded whole (no have_pieces). A listing failure ends the step, and a
    // blob without readable metadata is passed over, both without a log line.
    mw_lfs::store::BlobStore blobs(config.data_dir);
    if (auto listed = blobs.list()) {
        for (const auto& id : *listed) {
            auto meta = blobs.get_meta(id);
            if (!meta || !*meta) continue;
            mw_core::protocol::BlobAnnouncement a;
            a.peer_id = identity.peer_id();
            a.blob_id = id;
            a.size = (*meta)->total_size;
            a.piece_count = static_cast<uint32_t>((*meta)->piece_hashes.size());
            a.sign(identity);
            auto key = mw_lfs::blob::blob_dht_address(id);
            auto value = bytes_of(a.to_json());
            auto r = co_await node.announce_blob(key, std::move(value));
            if (!r) mw_core::log::warn(kLog, "Failed to announce blob {}: {}", id.to_string(), r.error().message);
        }
        if (!listed->empty()) mw_core::log::info(kLog, "Announced {} blobs on the network", listed->size());
    }

    // 9. Local CI cache keys, on the collection put.
    {
        size_t queued = 0;
        const auto index = caches::CacheStore::load(config.data_dir);
        for (const auto& [k, entry] : index.entries()) {
            if (entry.from_peer) continue;  // another node's archive: its owner advertises it
            auto a = caches::signed_advert(entry, identity);
            auto key = mw_core::keys::cache_dht_address(entry.key);
            auto value = bytes_of(a.to_json());
            if (co_await node.announce_collection(key, std::move(value))) ++queued;
        }
        if (queued > 0) mw_core::log::info(kLog, "Announced {} cache keys on the network", queued);
    }
}

}  // namespace marrowfen::network
