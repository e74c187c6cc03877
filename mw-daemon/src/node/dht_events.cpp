#include "node/dht_events.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <string_view>
#include <type_traits>
#include <variant>

#include "fetch/peer_client.hpp"
#include "node/gossip.hpp"
#include "mw_p2p/peer_id.hpp"
#include "mw_daemon/services/known_peers.hpp"
#include "services/blob_service.hpp"
#include "mw_lfs/blob.hpp"
#include "services/collections.hpp"
#include "services/network_view.hpp"
#include "market/payments.hpp"
#include "services/peer_book.hpp"
#include "services/loop_wake.hpp"
#include "services/state.hpp"
#include "mw_pay/offer.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"
#include "mw_core/pow.hpp"
#include "mw_core/protocol.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_dht/node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace marrowfen::api {

namespace {

constexpr std::string_view kDhtEventsTarget = "marrowfen::api";
constexpr auto kOfferRetryPause = std::chrono::milliseconds(100);

using mw_dht::node::DhtEvent;
using mw_dht::node::DhtNodeSender;

std::string_view as_text(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether x was new.
template <class T>
bool append_unique(std::vector<T>& list, const T& x) {
    if (std::find(list.begin(), list.end(), x) != list.end()) return false;
    list.push_back(x);
    return true;
}

// The node id as a debug value: Some("…") or None.
std::string optional_debug(const std::optional<std::string>& s) {
    return s ? fmt::format("Some(\"{}\")", mw_core::sanitize_log(*s)) : std::string("None");
}

using mw_dht::node::DhtCommand;

// Whether two transport ids name the same peer (texts that do not parse are compared as written).
bool same_transport_id(const std::string& a, const std::string& b) {
    auto pa = mw_p2p::PeerId::parse(a), pb = mw_p2p::PeerId::parse(b);
    if (pa && pb) return *pa == *pb;
    return a == b;
}

struct Consumer {
    SharedState state;
    DhtNodeSender commands;
    OfferQueryTimes offer_times;
    LookupBudget offer_budget;

    asio::awaitable<void> on(DhtEvent::PeerDiscovered& d) {
        mw_core::PeerId own;
        {
            auto g = co_await state->read();
            own = g->identity.peer_id();
        }
        std::vector<std::string> to_check;
        {
            auto g = co_await state->write();
            const auto now = std::chrono::steady_clock::now();
            for (const auto& addr : d.addrs) {
                const std::string original = addr.to_string();
                std::string text = original;
                if (text.find("/p2p/") == std::string::npos) text += "/p2p/" + d.peer_id;
                if (d.node_id && text.find("/mf/") == std::string::npos) text += "/mf/" + *d.node_id;
                if (d.api_port && text.find("/api/") == std::string::npos) text += "/api/" + std::to_string(*d.api_port);
                auto canon = canonical_peer_entry(text);
                if (!canon) continue;
                // The address is listed for another transport id. A connection this node dialled
                // there proves who is there now, and the old entry goes. A peer's own word (its
                // identify listen addresses) does not: the listed peer is dialled instead, which
                // either finds it or reports the address stale.
                auto parts = split_peer_entry(*canon);
                auto at = parts ? same_listener_index(g->peers->known_peers, *parts) : std::nullopt;
                if (at && parts->p2p_id) {
                    const std::string listed = g->peers->known_peers[*at];
                    auto listed_parts = split_peer_entry(listed);
                    if (listed_parts && listed_parts->p2p_id && !same_transport_id(*listed_parts->p2p_id, *parts->p2p_id)) {
                        if (!d.reached) {
                            if (auto key = entry_dial_key(listed)) to_check.push_back(*key);
                            continue;
                        }
                        mw_core::log::info(kDhtEventsTarget, "Peer entry {} replaced: {} answers at that address now",
                                           mw_core::sanitize_log(listed), mw_core::sanitize_log(d.peer_id));
                        drop_known_peer(*g, listed, now);
                        at.reset();
                    }
                }
                bool added = confirm_known_peer(*g, *canon, at, now);
                if (added)
                    mw_core::log::info(kDhtEventsTarget, "DHT discovered peer: {} (mf={}) at {}", mw_core::sanitize_log(d.peer_id),
                                       optional_debug(d.node_id), mw_core::sanitize_log(original));
            }
        }
        for (const auto& dial : to_check) {
            auto addr = mw_p2p::Multiaddr::parse(dial);
            if (!addr) continue;
            DhtCommand cmd = DhtCommand::Connect{std::move(*addr)};
            (void)commands.try_send(std::move(cmd));  // a full queue skips it: the next identify asks again
        }
        if (!d.node_id) co_return;
        auto peer = mw_core::PeerId::from_str(*d.node_id);
        if (!peer || !offer_query_due(offer_times, own, *peer)) co_return;
        ask_offer(*peer);
    }

    // A dial found another node at an address: the entries naming the one it looked for there go.
    asio::awaitable<void> on(DhtEvent::StaleAddress& s) {
        auto target = s.addr.tcp_target();
        if (!target) co_return;
        auto g = co_await state->write();
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::string> stale;
        for (const auto& entry : g->peers->known_peers) {
            auto parts = split_peer_entry(entry);
            if (parts && parts->p2p_id && parts->tcp_port == target->port && parts->host == target->host &&
                same_transport_id(*parts->p2p_id, s.peer_id))
                stale.push_back(entry);
        }
        for (const auto& entry : stale) {
            drop_known_peer(*g, entry, now);
            mw_core::log::info(kDhtEventsTarget, "Peer entry {} dropped: {} answers at that address now",
                               mw_core::sanitize_log(entry), mw_core::sanitize_log(s.reached));
        }
    }

    // Offer look-ups waiting for the budget or for room on the command queue, oldest first. The
    // consumer never waits for room: the node loop waits for room on the event queue, which only
    // this task empties, so waiting here could stop both for good.
    std::deque<mw_core::PeerId> offer_waiting;
    std::set<mw_core::PeerId> offer_waiting_ids;

    // False when the queue is full.
    bool try_ask(const mw_core::PeerId& peer) {
        DhtCommand cmd = DhtCommand::LookupCompute{mw_compute::offer::compute_offer_address(peer)};
        if (commands.try_send(std::move(cmd))) {
            mw_core::log::info(kDhtEventsTarget, "querying DHT compute offer for {}", peer.to_string());
            return true;
        }
        if (commands.is_alive()) return false;
        mw_core::log::warn(kDhtEventsTarget, "compute offer lookup for {} failed: {}", peer.to_string(),
                           "failed to send compute lookup: channel closed");
        return true;
    }

    void ask_offer(const mw_core::PeerId& peer) {
        if (offer_waiting_ids.insert(peer).second) {
            if (offer_waiting.size() >= kMaxOfferLookupsWaiting) {
                // Forgotten, so that the next discovery of that node asks again.
                offer_times.erase(offer_waiting.front().to_string());
                offer_waiting_ids.erase(offer_waiting.front());
                offer_waiting.pop_front();
            }
            offer_waiting.push_back(peer);
        }
        ask_waiting_offers();
    }

    void ask_waiting_offers() {
        const auto now = std::chrono::steady_clock::now();
        while (!offer_waiting.empty() && offer_budget.available(now)) {
            if (!try_ask(offer_waiting.front())) return;  // no room: a moment later
            offer_budget.take(now);
            offer_waiting_ids.erase(offer_waiting.front());
            offer_waiting.pop_front();
        }
    }

    // When the waiting look-ups are next worth a try: at once when only room was missing.
    std::optional<std::chrono::steady_clock::time_point> next_offer_try() const {
        if (offer_waiting.empty()) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (offer_budget.available(now)) return now + kOfferRetryPause;
        return offer_budget.next(now);
    }

    asio::awaitable<void> on(DhtEvent::ComputeOfferFound& f) {
        uint8_t floor;
        {
            auto g = co_await state->read();
            floor = min_pow_bits(g->config);
        }
        auto offer = mw_compute::offer::ComputeOffer::from_message_with_bits(f.offer, floor);
        if (!offer) co_return;
        auto g = co_await state->write();
        if (offer->worker_id == g->identity.peer_id()) co_return;
        const auto worker = offer->worker_id;
        const auto score = static_cast<uint8_t>(std::min<uint32_t>(mw_core::identity::pow_bits(worker, f.offer.pow_nonce), 255));
        g->network->workers.register_with_proof(std::move(*offer), score);
        g->network->workers.prune_expired();
        mw_core::log::info(kDhtEventsTarget, "DHT discovered compute offer from {}", worker.to_string());
        // Kept on disk at once (by the saver, outside the lock), so that a restart still knows
        // the worker.
        persist_trust(*g);
    }

    asio::awaitable<void> on(DhtEvent::BlobRecord& r) {
        auto a = mw_core::protocol::BlobAnnouncement::from_json(as_text(r.value));
        if (!a || !a->verify()) co_return;
        auto g = co_await state->write();
        // A peer still fetching the blob is a leecher; one that holds every piece seeds it.
        if (a->have_pieces && *a->have_pieces < a->piece_count)
            g->network->tracker.add_leecher(a->blob_id, a->peer_id);
        else
            g->network->tracker.add_seeder(a->blob_id, a->peer_id);
    }

    // The sources a lookup found for a wanted blob are tried now, all of them together, instead of
    // at the fetch task's next mark. Only sources the fetch can reach count: a pass that finds
    // none looks the blob up again, and waking it for those would go round without a pause.
    asio::awaitable<void> on(DhtEvent::BlobLookupDone& d) {
        auto g = co_await state->read();
        const auto& tracker = g->network->tracker;
        const auto self = g->identity.peer_id();
        const auto reachable = [&](const mw_core::PeerId& p) {
            return p != self && fetch::peer_http_base(g->peers->known_peers, p).has_value();
        };
        for (const auto& id : g->blobs->wanted_blobs) {
            if (mw_lfs::blob::blob_dht_address(id) != d.key) continue;
            if (std::ranges::any_of(tracker.seeders_for(id), reachable) ||
                std::ranges::any_of(tracker.leechers_for(id), reachable))
                g->wake->wake_for(WorkNews::SourceFound);
            break;
        }
    }

    // Collection, model and cache records share one record kind: the first reading that holds wins.
    asio::awaitable<void> on(DhtEvent::CollectionRecord& r) {
        auto text = as_text(r.value);
        if (auto a = mw_core::protocol::CollectionAnnouncement::from_json(text); a && a->verify()) {
            auto g = co_await state->write();
            // A provider already known wakes nothing: the pass that asked found it of no use.
            if (append_unique(g->network->collection_providers[a->manifest_id], a->owner) &&
                g->collections->wanted_collections.contains(a->manifest_id))
                g->wake->wake_for(WorkNews::SourceFound);
            co_return;
        }
        if (auto a = mw_core::protocol::ModelAnnouncement::from_json(text)) {
            if (auto record = models::ModelRecord::from_announcement(*a)) {
                const auto seeder = a->seeder.value_or(a->owner);
                const bool by_owner = seeder == a->owner;
                auto g = co_await state->write();
                auto& known = g->network->models;
                auto it = known.find(a->manifest_id);
                // A seeder signs only for itself: the owner and the description it repeats are
                // taken from the owner's own announcement or the owner-signed manifest, never
                // from the seeder.
                if (it == known.end() && !by_owner) {
                    const auto* m = g->collections->collections.get(a->manifest_id);
                    if (m && m->owner == a->owner)
                        if (auto own = models::ModelRecord::from_manifest(*m, true))
                            it = known.emplace(a->manifest_id, std::move(*own)).first;
                }
                if (it == known.end()) {
                    if (by_owner) known.emplace(a->manifest_id, std::move(*record));
                } else if (it->second.owner == a->owner) {
                    it->second.merge_seeder(seeder);
                } else {
                    co_return;
                }
                if (append_unique(g->network->collection_providers[a->manifest_id], seeder) &&
                    g->collections->wanted_collections.contains(a->manifest_id))
                    g->wake->wake_for(WorkNews::SourceFound);
                mw_core::log::info(kDhtEventsTarget, "Model {} learned seeder {}", mw_core::sanitize_log(a->manifest_id),
                                   seeder.to_string());
                co_return;
            }
        }
        if (auto a = mw_core::protocol::CacheAnnouncement::from_json(text)) {
            // The directory checks the signature and its limits itself.
            auto g = co_await state->write();
            const auto now = std::chrono::steady_clock::now();
            g->network->remote_caches.merge_announcement(*a, now);
            g->network->remote_caches.prune_expired_at(now);
        }
    }

    // Repository look-ups and misses are answered elsewhere or not at all.
    template <class Other>
    asio::awaitable<void> on(Other&) {
        co_return;
    }

    asio::awaitable<void> handle(DhtEvent& ev) {
        co_await std::visit([this](auto& e) { return on(e); }, ev.v);
    }
};

}  // namespace

LookupBudget::LookupBudget(size_t burst, Clock::duration every, Clock::time_point now)
    : burst_(std::max<size_t>(burst, 1)), every_(every), full_at_(now) {}

bool LookupBudget::available(Clock::time_point now) const {
    return full_at_ <= now + every_ * static_cast<int64_t>(burst_ - 1);
}

bool LookupBudget::take(Clock::time_point now) {
    if (!available(now)) return false;
    full_at_ = std::max(full_at_, now) + every_;
    return true;
}

LookupBudget::Clock::time_point LookupBudget::next(Clock::time_point now) const {
    if (available(now)) return now;
    return full_at_ - every_ * static_cast<int64_t>(burst_ - 1);
}

bool offer_query_due(OfferQueryTimes& times, const mw_core::PeerId& own, const mw_core::PeerId& peer,
                     std::chrono::steady_clock::time_point now) {
    if (peer == own) return false;
    auto key = peer.to_string();
    if (auto it = times.find(key); it != times.end() && now - it->second < kOfferQueryInterval) return false;
    if (times.size() >= kMaxOfferQueryTimes) times.clear();
    times[key] = now;
    return true;
}

asio::awaitable<void> consume_dht_events(SharedState state, mw_dht::node::DhtNode node, OfferLookupPace pace) {
    auto events = node.take_events();
    if (!events) co_return;
    Consumer c{std::move(state), node.sender(), {}, LookupBudget(pace.burst, pace.every, std::chrono::steady_clock::now()),
               {}, {}};
    auto ex = co_await asio::this_coro::executor;
    // The receiver gives nothing only once the node has ended and its queue is drained, so this
    // loop waits on the queue and never spins on a closed one. Waiting look-ups are tried after
    // each event, and while no event comes, when the budget next allows one (or 100 ms after the
    // queue had no room); with none waiting, nothing but an event wakes the task.
    for (;;) {
        std::optional<DhtEvent> ev;
        if (auto at = c.next_offer_try(); !at) {
            ev = co_await events->recv();
            if (!ev) break;
        } else {
            asio::steady_timer pause(ex, *at);
            auto next = events->recv();
            auto paused = pause.async_wait(asio::as_tuple(asio::use_awaitable));
            auto either = co_await (std::move(next) || std::move(paused));
            if (either.index() == 1) {
                c.ask_waiting_offers();
                continue;
            }
            ev = std::move(std::get<0>(either));
            if (!ev) break;
        }
        try {
            co_await c.handle(*ev);
        } catch (const std::exception& e) {
            mw_core::log::warn(kDhtEventsTarget, "DHT event dropped: {}", mw_core::sanitize_log(e.what()));
        }
        c.ask_waiting_offers();
    }
    mw_core::log::info(kDhtEventsTarget, "DHT event stream ended");
}

}  // namespace marrowfen::api
