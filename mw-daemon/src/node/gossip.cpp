// Peer gossip: the exchange with the bootstrap peers, pruning of unconfirmed entries, and the
// mesh check that redials the bootstrap peers while the node has too few connections.
#include "services/hosted_repos.hpp"
#include "node/gossip.hpp"
#include "node/tick_wake.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "fetch/peer_client.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "services/network_view.hpp"
#include "services/peer_book.hpp"
#include "services/caches.hpp"
#include "node/dht_link.hpp"
#include "services/state.hpp"
#include "node/network_start.hpp"
#include "mw_core/json.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_p2p/peer_id.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace marrowfen::api {

namespace {

constexpr std::string_view kGossipTarget = "marrowfen::api";
constexpr std::string_view kMeshTarget = "marrowfen::network";

using mw_core::json::Json;
using mw_core::protocol::CacheAnnouncement;

bool iequals_ascii(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// Pushes an entry another daemon told: new entries are marked as learnt from the exchange, and a
// marked entry stays marked when the merge rewrites its text. A peer dropped lately stays out.
void learn_known_peer(AppState& s, const SplitPeerEntry& parts, std::chrono::steady_clock::time_point now) {
    if (dropped_lately(s, join_peer_entry(parts), now)) return;
    auto at = same_listener_index(s.peers->known_peers, parts);
    std::string before = at ? s.peers->known_peers[*at] : std::string();
    auto canon = join_peer_entry(parts);
    if (push_known_peer_at(s.peers->known_peers, s.peers->known_peer_seen, parts, at, false, now)) {
        s.peers->exchange_peers.insert(std::move(canon));
        return;
    }
    if (!at) return;
    const auto& after = s.peers->known_peers[*at];
    if (after != before && s.peers->exchange_peers.erase(before)) s.peers->exchange_peers.insert(after);
}

}  // namespace

bool confirm_known_peer(AppState& s, const std::string& canon, std::chrono::steady_clock::time_point now) {
    auto parts = split_peer_entry(canon);
    return confirm_known_peer(s, canon, parts ? same_listener_index(s.peers->known_peers, *parts) : std::nullopt, now);
}

bool confirm_known_peer(AppState& s, const std::string& canon, std::optional<size_t> at,
                        std::chrono::steady_clock::time_point now) {
    if (at) s.peers->exchange_peers.erase(s.peers->known_peers[*at]);
    auto parts = split_peer_entry(canon);
    const bool added = parts && push_known_peer_at(s.peers->known_peers, s.peers->known_peer_seen, *parts, at, true, now);
    s.peers->exchange_peers.erase(canon);
    if (at) s.peers->exchange_peers.erase(s.peers->known_peers[*at]);
    return added;
}

std::vector<CacheAnnouncement> local_cache_adverts(const AppState& state) {
    // The index is ordered by key in byte order already; only the first ones are signed.
    std::vector<CacheAnnouncement> out;
    for (const auto& [key, e] : state.caches->entries()) {
        if (out.size() >= kMaxExchangeAdverts) break;
        if (e.from_peer) continue;  // another node's archive: its owner advertises it
        // The caches of a private repository are not told to the network.
        if (e.repo && repo_is_private(state, *e.repo)) continue;
        out.push_back(caches::signed_advert(e, state.identity));
    }
    return out;
}

void merge_exchange_answer(AppState& s, std::string_view asked, const std::optional<std::string>& own_entry,
                           const PeerExchangeResponse& answer, std::chrono::steady_clock::time_point now) {
    for (const auto& entry : answer.peers) {
        auto parts = split_peer_entry(entry);
        if (!parts || entry == asked) continue;
        learn_known_peer(s, *parts, now);
    }
    if (auto tagged = tag_bootstrap_addr(asked, answer.peer_id))
        if (auto canon = canonical_peer_entry(*tagged)) confirm_known_peer(s, *canon, now);
    if (own_entry)
        if (auto canon = canonical_peer_entry(*own_entry)) confirm_known_peer(s, *canon, now);
    for (const auto& advert : answer.caches) s.network->remote_caches.merge_announcement(advert, now);
    s.network->remote_caches.prune_expired_at(now);
}

std::vector<std::string> bootstrap_to_ask(const std::vector<std::string>& bootstrap, size_t& cursor) {
    std::vector<std::string> out;
    if (bootstrap.empty()) return out;
    const size_t n = bootstrap.size(), per_turn = (n + kSeedRounds - 1) / kSeedRounds;
    for (size_t i = 0; i < per_turn; ++i) out.push_back(bootstrap[(cursor + i) % n]);
    cursor = (cursor + per_turn) % n;
    return out;
}

asio::awaitable<bool> exchange(SharedState state, size_t* cursor) {
    std::vector<std::string> bootstrap;
    std::optional<std::string> own;
    {
        auto g = co_await state->read();
        bootstrap = g->config.bootstrap_peers;
        own = our_api_multiaddr(g->config, g->identity.peer_id());
    }
    if (cursor) bootstrap = bootstrap_to_ask(bootstrap, *cursor);
    bool merged = false;
    for (const auto& entry : bootstrap) {
        auto hp = parse_peer_multiaddr(entry);
        if (!hp) {
            mw_core::log::debug(kGossipTarget, "Could not parse bootstrap peer address: {}", mw_core::sanitize_log(entry));
            continue;
        }
        const auto url = fetch::http_base(hp->first, hp->second) + "/api/peers/exchange";
        const fetch::PeerClient client(10s);
        auto r = co_await client.get(hp->first, hp->second, "/api/peers/exchange");
        if (!r) {
            mw_core::log::debug(kGossipTarget, "Peer exchange failed for {}: {}", mw_core::sanitize_log(url),
                                mw_core::sanitize_log(r.error()));
            continue;
        }
        if (r->status < 200 || r->status > 299) {
            mw_core::log::warn(kGossipTarget, "Peer exchange from {} returned {}", mw_core::sanitize_log(url), r->status);
            continue;
        }
        auto answer = read_exchange_answer(r->body);
        if (!answer) continue;
        auto g = co_await state->write();
        merge_exchange_answer(*g, entry, own, *answer, std::chrono::steady_clock::now());
        merged = true;
    }
    co_return merged;
}

size_t prune_stale_known_peers(AppState& s, std::chrono::steady_clock::time_point now, std::chrono::seconds stale_after) {
    std::vector<std::pair<std::string, uint16_t>> bootstrap;
    for (const auto& b : s.config.bootstrap_peers)
        if (auto hp = parse_peer_multiaddr(b)) bootstrap.push_back(std::move(*hp));
    auto stale = [&](const std::string& entry) {
        auto seen = s.peers->known_peer_seen.find(entry);
        if (seen == s.peers->known_peer_seen.end()) return false;
        auto age = seen->second < now ? now - seen->second : std::chrono::steady_clock::duration::zero();
        if (age < stale_after) return false;
        auto hp = parse_peer_multiaddr(entry);
        return !hp || std::find(bootstrap.begin(), bootstrap.end(), *hp) == bootstrap.end();
    };
    std::vector<std::string> gone;
    std::erase_if(s.peers->known_peers, [&](const std::string& e) {
        if (!stale(e)) return false;
        gone.push_back(e);
        return true;
    });
    for (const auto& e : gone) {
        s.peers->known_peer_seen.erase(e);
        s.peers->exchange_peers.erase(e);
    }
    if (!gone.empty()) mw_core::log::info(kGossipTarget, "Pruned {} stale peer entries", gone.size());
    return gone.size();
}

namespace {

asio::awaitable<size_t> count_within(asio::awaitable<size_t> ask, std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    try {
        auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto r = co_await (std::move(ask) || std::move(expiry));
        if (r.index() == 0) co_return std::get<0>(r);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
        // a dropped reply counts as no answer
    }
    co_return 0;
}

}  // namespace

asio::awaitable<size_t> peer_count_within(const std::shared_ptr<DhtLink>& dht, std::chrono::milliseconds wait) {
    auto ask = dht ? dht->peer_count() : std::nullopt;
    if (!ask) co_return 0;
    // The race on a strand: the loser is cancelled from the winner's completion, never from
    // another thread of the pool while it completes.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto raced = count_within(std::move(*ask), wait);
    co_return co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
}

asio::awaitable<void> ensure_dht_mesh(mw_core::config::Config config, std::shared_ptr<DhtLink> dht) {
    const auto dial = network::dialable_bootstrap_list(config);
    if (dial.empty()) co_return;
    const size_t connected = dht ? dht->connected_peers() : 0;
    if (connected >= dial.size()) co_return;
    size_t dialed = 0;
    for (const auto& addr : dial) {
        std::expected<void, std::string> r = std::unexpected(std::string("failed to send connect command: channel closed"));
        if (dht) r = co_await dht->connect_peer_str(addr);
        if (r) {
            ++dialed;
            continue;
        }
        mw_core::log::warn(kMeshTarget, "DHT redial to {} failed: {}", mw_core::sanitize_log(addr),
                           mw_core::sanitize_log(r.error()));
    }
    if (dialed > 0)
        mw_core::log::info(kMeshTarget, "DHT mesh redial: {}/{} connected, dialed {}", connected, dial.size(), dialed);
}

std::vector<std::string> learnt_peers_to_dial(const AppState& s, size_t most, uint64_t seed,
                                              const std::set<std::string>* skip) {
    std::vector<std::string> out;
    const auto advertised = s.config.advertise_addr ? network::tcp_host_port(*s.config.advertise_addr) : std::nullopt;
    for (const auto& entry : s.peers->known_peers) {
        if (!s.peers->exchange_peers.contains(entry)) continue;
        auto parts = split_peer_entry(entry);
        if (!parts || !parts->p2p_id || fetch::dial_blocked(parts->host)) continue;
        // This node's own address, whatever id another node still gives it (an earlier identity).
        if (advertised && parts->tcp_port == advertised->port && iequals_ascii(parts->host, advertised->host)) continue;
        auto peer = mw_p2p::PeerId::parse(*parts->p2p_id);
        if (!peer) continue;
        // This node's own entry, as another node passed it on: nothing to dial.
        if (auto key = peer->ed25519_key(); key && mw_core::PeerId(*key) == s.identity.peer_id()) continue;
        if (parts->node_id) {
            auto key = peer->ed25519_key();
            if (!key || mw_core::PeerId(*key).to_string() != *parts->node_id) continue;
        }
        auto dial = network::dht_bootstrap_addr(entry);
        if (dial && !(skip && skip->contains(*dial))) out.push_back(std::move(*dial));
    }
    if (out.size() > most) {
        std::mt19937_64 rng(seed);
        std::vector<std::string> picked;
        std::sample(out.begin(), out.end(), std::back_inserter(picked), most, rng);
        out = std::move(picked);
    }
    return out;
}

std::optional<std::string> entry_dial_key(std::string_view entry) {
    auto parts = split_peer_entry(entry);
    if (!parts) return std::nullopt;
    parts->node_id.reset();
    parts->api_port.reset();
    return join_peer_entry(*parts);
}

void drop_known_peer(AppState& s, const std::string& entry, std::chrono::steady_clock::time_point now) {
    auto& book = *s.peers;
    std::erase(book.known_peers, entry);
    book.known_peer_seen.erase(entry);
    book.exchange_peers.erase(entry);
    auto key = entry_dial_key(entry);
    if (!key) return;
    if (book.dropped.size() >= kMaxDroppedPeers) {
        std::erase_if(book.dropped, [&](const auto& kv) { return kv.second <= now; });
        if (book.dropped.size() >= kMaxDroppedPeers) {
            auto first = std::min_element(book.dropped.begin(), book.dropped.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
            book.dropped.erase(first);
        }
    }
    book.dropped[*key] = now + kDroppedFor;
}

bool dropped_lately(const AppState& s, std::string_view entry, std::chrono::steady_clock::time_point now) {
    if (s.peers->dropped.empty()) return false;
    auto key = entry_dial_key(entry);
    if (!key) return false;
    auto it = s.peers->dropped.find(*key);
    return it != s.peers->dropped.end() && now < it->second;
}

std::vector<std::string> LearntDials::choose(const AppState& s, size_t most, uint64_t seed,
                                             std::chrono::steady_clock::time_point now) {
    std::vector<std::string> picked;
    std::set<std::string> skip;
    for (auto& [key, d] : dialled_) {
        skip.insert(key);
        if (!d.due || picked.size() >= most) continue;
        d.due = false;
        d.at = now;
        ++d.tries;
        picked.push_back(key);
    }
    if (picked.size() >= most) return picked;
    for (auto& d : learnt_peers_to_dial(s, most - picked.size(), seed, &skip)) {
        dialled_.emplace(d, Dialled{now});
        picked.push_back(std::move(d));
    }
    return picked;
}

size_t LearntDials::settle(AppState& s, std::chrono::steady_clock::time_point now) {
    // The learnt entries still unconfirmed, by dial address.
    std::map<std::string, std::vector<std::string>> learnt;
    for (const auto& entry : s.peers->known_peers)
        if (s.peers->exchange_peers.contains(entry))
            if (auto key = entry_dial_key(entry)) learnt[*key].push_back(entry);
    size_t dropped = 0;
    for (auto it = dialled_.begin(); it != dialled_.end();) {
        auto still = learnt.find(it->first);
        if (still == learnt.end()) {
            it = dialled_.erase(it);  // confirmed, or gone another way
            continue;
        }
        auto& d = it->second;
        if (d.due || now - d.at < grace_) {
            ++it;
            continue;
        }
        if (d.tries < kLearntDialTries) {
            d.due = true;
            ++it;
            continue;
        }
        for (const auto& entry : still->second) {
            drop_known_peer(s, entry, now);
            ++dropped;
        }
        it = dialled_.erase(it);
    }
    if (dropped > 0) mw_core::log::info(kGossipTarget, "Dropped {} learnt peer entries no dial confirmed", dropped);
    return dropped;
}

std::vector<std::string> choose_exchange_answer(std::vector<std::string> visible, size_t most, uint64_t seed) {
    if (visible.size() <= most) return visible;
    std::mt19937_64 rng(seed);
    std::vector<std::string> picked;
    picked.reserve(most);
    std::sample(std::make_move_iterator(visible.begin()), std::make_move_iterator(visible.end()),
                std::back_inserter(picked), most, rng);
    return picked;
}

GossipTimings GossipTimings::from_env() {
    GossipTimings t;
    if (auto n = test_env_secs("MARROWFEN_TEST_GOSSIP_PAUSE_SECS")) {
        t.long_pause = std::chrono::seconds(*n);
        t.short_pause = std::min(t.short_pause, t.long_pause);
        t.learnt_grace = std::max(kLeastLearntDialGrace, std::chrono::seconds(2 * *n));
    }
    if (auto n = test_env_secs("MARROWFEN_TEST_PEER_STALE_SECS")) t.stale_after = std::chrono::seconds(*n);
    return t;
}

asio::awaitable<void> start_peer_gossip(SharedState state) {
    const auto timings = GossipTimings::from_env();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    bool merged = false, first = true;
    std::optional<std::chrono::steady_clock::time_point> last_mesh;  // none: due
    std::random_device entropy;
    // Each node starts at a seed of its own choosing, so that the children of a few seeds spread
    // over them.
    size_t seed_cursor = entropy();
    LearntDials dials(timings.learnt_grace);
    for (;;) {
        if (!first) {
            pause.expires_after(merged ? timings.long_pause : timings.short_pause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        try {
            merged = co_await exchange(state, &seed_cursor);
            if (std::exchange(first, false)) continue;
            std::vector<std::string> learnt;
            std::shared_ptr<DhtLink> link;
            {
                auto g = co_await state->write();
                const auto now = std::chrono::steady_clock::now();
                prune_stale_known_peers(*g, now, timings.stale_after);
                dials.settle(*g, now);
            }
            {
                // Reading every entry only reads: no writer waits for it.
                auto g = co_await state->read();
                learnt = dials.choose(*g, kLearntDialsPerTurn, (uint64_t(entropy()) << 32) | entropy(),
                                      std::chrono::steady_clock::now());
                link = g->dht;
            }
            for (const auto& addr : learnt) {
                if (!link) break;
                if (auto r = co_await link->connect_peer_str(addr); !r)
                    mw_core::log::debug(kMeshTarget, "dial to learnt peer {} failed: {}", mw_core::sanitize_log(addr),
                                        mw_core::sanitize_log(r.error()));
            }
            const auto now = std::chrono::steady_clock::now();
            if (last_mesh && std::chrono::duration_cast<std::chrono::seconds>(now - *last_mesh) < timings.mesh_interval)
                continue;
            last_mesh = now;
            mw_core::config::Config config;
            std::shared_ptr<DhtLink> dht;
            {
                auto g = co_await state->read();
                config = g->config;
                dht = g->dht;
            }
            co_await ensure_dht_mesh(std::move(config), std::move(dht));
        } catch (const std::exception& e) {
            // One bad cycle must not end the upkeep for the rest of the run; a cancelled wait
            // inside a cycle is one more such failure.
            mw_core::log::error(kGossipTarget, "Peer gossip cycle failed: {}", mw_core::sanitize_log(e.what()));
        } catch (...) {
            mw_core::log::error(kGossipTarget, "Peer gossip cycle failed: unknown exception");
        }
        first = false;
    }
}

}  // namespace marrowfen::api
