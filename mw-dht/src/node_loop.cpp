// The node loop: the one task that owns the swarm. Each turn takes one command or one swarm event
// (at random when both are ready), handles it to the end, event sends included, and goes on. A
// second task, the supervisor, logs how the loop ended.
#include <chrono>
#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <fmt/ranges.h>

#include "mw_core/hex.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "behaviour.hpp"
#include "mw_core/dht_keys.hpp"
#include "mw_dht/node_loop.hpp"
#include "pending.hpp"
#include "mw_dht/queues.hpp"

namespace mw_dht::node {

namespace {

constexpr std::string_view kLog = "mw_dht::node";
using mw_core::sanitize_log;
using namespace mw_p2p;

std::string endpoint_debug(const ConnectionInfo& c) {
    if (c.endpoint == Endpoint::Dialer) return fmt::format("Dialer {{ address: {} }}", c.remote_addr.to_string());
    return fmt::format("Listener {{ local_addr: {}, send_back_addr: {} }}", c.local_addr.to_string(),
                       c.remote_addr.to_string());
}

std::string error_debug(const P2pError& e) { return sanitize_log(e.message); }

// A second connection refused because the peer is already connected is the usual end of a
// simultaneous dial, not a fault: at warn level it would fill the log about N² times in a network
// of N. Still counted: the line stays at info, where the scale bench reads it.
bool already_connected(const P2pError& e) { return e.kind == P2pError::Kind::PeerLimit; }

void connection_failed(const char* way, const P2pError& e) {
    if (already_connected(e))
        mw_core::log::info(kLog, "{} connection not kept: {}", way, error_debug(e));
    else
        mw_core::log::warn(kLog, "{} connection failed: {}", way, error_debug(e));
}

size_t connected_peer_count(const Swarm& swarm) { return swarm.connected_peer_count(); }

kad::Bytes to_bytes(const Key& k) { return kad::Bytes(k.begin(), k.end()); }
kad::Bytes to_bytes(const std::string& s) { return kad::Bytes(s.begin(), s.end()); }

constexpr auto kConnectionBootstrapEvery = std::chrono::seconds(10);

struct Loop {
    std::unique_ptr<MarrowfenBehaviour> b;
    std::optional<std::chrono::steady_clock::time_point> last_connection_bootstrap;
    CommandReceiver rx;
    std::optional<EventSender> tx;
    PendingLookups pending;
    std::deque<NodeEvent> inbox;
    bool waiting = false;
    std::minstd_rand rng{std::random_device{}()};

    Loop(std::unique_ptr<MarrowfenBehaviour> behaviour, CommandReceiver r, EventSender t)
        : b(std::move(behaviour)), rx(std::move(r)), tx(std::move(t)) {}

    // On the strand: ends a wait for a command so that the loop looks at its inbox again.
    void wake() {
        if (!waiting) return;
        waiting = false;
        rx.wake();
    }

    // Events of the item being handled, sent (each waiting for room) before the next turn. Plain
    // functions fill it: GCC 12 mishandles array temporaries inside coroutines.
    std::vector<DhtEvent> out;
    void send(DhtEvent ev) { out.push_back(std::move(ev)); }

    void put(const Key& key, kad::Bytes value, std::string_view fail_line, std::string_view ok_line) {
        kad::Record r;
        r.key = to_bytes(key);
        r.value = std::move(value);
        auto q = b->kademlia().put_record(std::move(r));
        if (!q) {
            mw_core::log::warn(kLog, "{}: {}", fail_line, kad::debug_name(q.error()));
            return;
        }
        if (!ok_line.empty()) mw_core::log::info(kLog, "{}", ok_line);
    }

    // Walks towards nodes asked for by id, each at most once at a time and a few at once: the
    // API starts one for an owner it has no address of, and anyone may ask it to.
    std::map<kad::QueryId, PeerId> finding;
    static constexpr size_t kMaxPeerWalks = 4;

    void find_peer(const mw_core::PeerId& node) {
        auto peer = PeerId::from_ed25519(node.bytes());
        auto& kad = b->kademlia();
        if (b->swarm().is_connected(peer) || finding.size() >= kMaxPeerWalks || kad.routing_table().empty()) return;
        for (const auto& [id, p] : finding)
            if (p == peer) return;
        // The walk towards the id asks the peers nearest to it, and dials it once one of them
        // names it: the node is nearest to its own id.
        finding.emplace(kad.get_closest_peers(kad::Bytes(peer.bytes().begin(), peer.bytes().end())), peer);
        mw_core::log::info(kLog, "Looking for peer {} on the DHT", node.to_string());
    }

    void get(const Key& key, PendingKind kind) {
        auto id = b->kademlia().get_record(to_bytes(key));
        pending.insert(id, kind, key);
    }

    // A dial asked for while the address waits out a failure goes once that wait is over, not
    // never: a check of who listens there now (the next identify is minutes away) still happens.
    // One per address; a failed one waits for the next ask.
    std::weak_ptr<Loop> self;
    std::map<std::string, std::shared_ptr<asio::steady_timer>> deferred;  // cancelled when the loop ends
    static constexpr size_t kMaxDeferredDials = 256;

    void dial_after_backoff(const Multiaddr& addr) {
        auto& swarm = b->swarm();
        auto until = swarm.dial_held_until(addr);
        auto key = addr.to_string();
        if (!until || deferred.size() >= kMaxDeferredDials || deferred.contains(key)) return;
        auto timer = std::make_shared<asio::steady_timer>(swarm.executor(), *until);
        deferred.emplace(key, timer);
        timer->async_wait([weak = self, addr, key](boost::system::error_code ec) {
            if (ec) return;
            auto l = weak.lock();
            if (!l || !l->b) return;
            l->deferred.erase(key);
            auto& sw = l->b->swarm();
            if (sw.dial_refusal(addr, PeerCondition::NotAtAddress)) return;
            mw_core::log::info(kLog, "Dialing peer at {} after its wait", sanitize_log(key));
            asio::co_spawn(sw.executor(), sw.dial(addr, PeerCondition::NotAtAddress), asio::detached);
        });
    }

    // False when the loop is to end.
    bool handle(DhtCommand cmd) {
        auto& v = cmd.v;
        if (auto* c = std::get_if<DhtCommand::Announce>(&v)) {
            auto key = mw_core::identity::repo_address(c->announcement.owner, c->announcement.name);
            put(key, to_bytes(c->announcement.to_json()), "Failed to announce repo", "");
        } else if (auto* c = std::get_if<DhtCommand::Lookup>(&v)) {
            get(c->key, PendingKind::Repo);
        } else if (auto* c = std::get_if<DhtCommand::PeerCount>(&v)) {
            c->reply.send(connected_peer_count(b->swarm()));
        } else if (auto* c = std::get_if<DhtCommand::AnnounceCompute>(&v)) {
            put(mw_core::keys::compute_offer_address(c->offer.worker_id), to_bytes(c->offer.to_json()),
                "Failed to announce compute offer", "Announced compute offer on DHT");
        } else if (auto* c = std::get_if<DhtCommand::LookupCompute>(&v)) {
            get(c->key, PendingKind::Compute);
        } else if (auto* c = std::get_if<DhtCommand::WithdrawCompute>(&v)) {
            b->kademlia().remove_record(to_bytes(c->key));
            mw_core::log::info(kLog, "Withdrew compute offer from DHT");
        } else if (auto* c = std::get_if<DhtCommand::AnnounceBlob>(&v)) {
            put(c->key, std::move(c->value), "Failed to announce blob", "Announced blob on DHT");
        } else if (auto* c = std::get_if<DhtCommand::LookupBlob>(&v)) {
            get(c->key, PendingKind::Blob);
        } else if (auto* c = std::get_if<DhtCommand::AnnounceCollection>(&v)) {
            put(c->key, std::move(c->value), "Failed to announce collection", "Announced collection on DHT");
        } else if (auto* c = std::get_if<DhtCommand::LookupCollection>(&v)) {
            get(c->key, PendingKind::Collection);
        } else if (auto* c = std::get_if<DhtCommand::Connect>(&v)) {
            auto text = sanitize_log(c->addr.to_string());
            mw_core::log::info(kLog, "Dialing peer at {}", text);
            if (!c->addr.tcp_target()) {
                mw_core::log::warn(kLog, "Failed to dial {}: {}", text, "Transport(MultiaddrNotSupported)");
            } else {
                // A connection this node dialled at that address already stands for the dial; one to
                // the same peer made otherwise does not prove the address, so the dial goes out.
                // Never to this node itself, nor while an earlier failure's wait lasts.
                auto& swarm = b->swarm();
                if (auto no = swarm.dial_refusal(c->addr, PeerCondition::NotAtAddress)) {
                    mw_core::log::info(kLog, "Not dialling {}: {}", text, error_debug(*no));
                    if (no->kind == P2pError::Kind::BackedOff) dial_after_backoff(c->addr);
                } else {
                    asio::co_spawn(swarm.executor(), swarm.dial(c->addr, PeerCondition::NotAtAddress), asio::detached);
                    mw_core::log::info(kLog, "Dial initiated to {}", text);
                }
            }
        } else if (auto* c = std::get_if<DhtCommand::FindPeer>(&v)) {
            find_peer(c->node);
        } else if (std::holds_alternative<DhtCommand::Shutdown>(v)) {
            mw_core::log::info(kLog, "DHT node shutting down");
            return false;
        }
        return true;
    }

    static bool filed_under_own_key(const mw_core::protocol::RepoAnnouncement& ann, const std::vector<uint8_t>& key) {
        auto own = mw_core::identity::repo_address(ann.owner, ann.name);
        return key.size() == own.size() && std::equal(own.begin(), own.end(), key.begin());
    }

    void record_found(uint64_t id, const kad::Record& rec) {
        const auto* entry = pending.find(id);
        std::string_view text(reinterpret_cast<const char*>(rec.value.data()), rec.value.size());
        std::optional<PendingKind> kind;
        if (entry) kind = entry->first;
        if (kind == PendingKind::Blob) {
            send(DhtEvent::BlobRecord{rec.value});
        } else if (kind == PendingKind::Collection) {
            send(DhtEvent::CollectionRecord{rec.value});
        } else if (kind == PendingKind::Compute) {
            auto offer = mw_core::protocol::ComputeOfferMessage::from_json(text);
            if (!offer) {
                mw_core::log::warn(kLog, "compute offer record failed to parse: {}", sanitize_log(offer.error().message));
            } else {
                send(DhtEvent::ComputeOfferFound{std::move(*offer)});
            }
        } else {
            auto ann = mw_core::protocol::RepoAnnouncement::from_json(text);
            // A signed announcement filed under another repository's key answers a question
            // nobody asked: report it only under its own key.
            if (ann && ann->verify() && filed_under_own_key(*ann, rec.key)) {
                send(DhtEvent::RepoFound{std::move(*ann)});
            } else if (!kind) {
                if (auto offer = mw_core::protocol::ComputeOfferMessage::from_json(text))
                    send(DhtEvent::ComputeOfferFound{std::move(*offer)});
            }
        }
    }

    void handle_kad(const kad::Event& ev) {
        if (auto* e = std::get_if<kad::events::ClosestPeers>(&ev)) {
            finding.erase(e->id);
        } else if (auto* e = std::get_if<kad::events::FoundRecord>(&ev)) {
            record_found(e->id, e->record);
        } else if (auto* e = std::get_if<kad::events::GetRecordFinished>(&ev)) {
            auto entry = pending.take(e->id);
            if (entry && entry->first == PendingKind::Blob) send(DhtEvent::BlobLookupDone{entry->second});
        } else if (auto* e = std::get_if<kad::events::GetRecordNotFound>(&ev)) {
            auto entry = pending.take(e->id);
            if (!entry) return;
            PendingKind kind = entry->first;
            const Key& key = entry->second;
            if (kind == PendingKind::Repo) {
                send(DhtEvent::RepoNotFound{key});
            } else if (kind == PendingKind::Compute) {
                mw_core::log::info(kLog, "no compute offer on DHT for {}", mw_core::hex::encode(key));
            } else if (kind == PendingKind::Blob) {
                send(DhtEvent::BlobNotFound{key});
            }
        } else if (auto* e = std::get_if<kad::events::GetRecordFailed>(&ev)) {
            // Records found before a time-out still count.
            auto entry = pending.take(e->id);
            if (entry && entry->first == PendingKind::Blob) send(DhtEvent::BlobLookupDone{entry->second});
            mw_core::log::warn(kLog, "DHT record query failed: {}", sanitize_log(e->reason));
        }
    }

    void handle(NodeEvent ev) {
        if (auto* sw = std::get_if<SwarmEvent>(&ev)) {
            if (auto* e = std::get_if<event::ConnectionEstablished>(sw)) {
                mw_core::log::info(kLog, "Connected to peer {} via {}", e->info.peer.to_base58(),
                                   sanitize_log(endpoint_debug(e->info)));
                if (e->info.endpoint == Endpoint::Dialer) {
                    b->kademlia().add_address(e->info.peer, e->info.remote_addr);
                    send(DhtEvent::PeerDiscovered{e->info.peer.to_base58(), {e->info.remote_addr}, std::nullopt,
                                                  std::nullopt, true});
                }
                // While the node is still joining (fewer peers known than a bucket holds), once per
                // interval and never beside a walk under way; not on every connection: in a network
                // of a hundred nodes each bootstrap walk opens more connections, each of which
                // started another walk, and the dials piled up past the peers' pending-connection
                // limits. Later, Kademlia's own bootstraps (periodic, and after new routing-table
                // entries) keep the table fresh.
                const auto now = std::chrono::steady_clock::now();
                auto& kad = b->kademlia();
                if (!kad.bootstrapping() && kad.routing_table().size() < kad.config().k &&
                    (!last_connection_bootstrap || now - *last_connection_bootstrap >= kConnectionBootstrapEvery)) {
                    last_connection_bootstrap = now;
                    if (auto r = b->kademlia().bootstrap(); !r)
                        mw_core::log::warn(kLog, "Bootstrap failed after connection: {}", kad::debug_name(r.error()));
                }
            } else if (auto* e = std::get_if<event::ConnectionClosed>(sw)) {
                mw_core::log::info(kLog, "Disconnected from peer {}: {}", e->info.peer.to_base58(),
                                   e->cause ? fmt::format("Some({})", error_debug(*e->cause)) : std::string("None"));
            } else if (auto* e = std::get_if<event::IncomingConnectionError>(sw)) {
                connection_failed("Incoming", e->error);
            } else if (auto* e = std::get_if<event::OutgoingConnectionError>(sw)) {
                connection_failed("Outgoing", e->error);
                if (e->peer && e->reached)
                    send(DhtEvent::StaleAddress{e->addr.without_peer_id(), e->peer->to_base58(), e->reached->to_base58()});
            } else if (auto* e = std::get_if<event::NewListenAddr>(sw)) {
                mw_core::log::info(kLog, "DHT listening on {}", e->addr.to_string());
            }
            return;
        }
        auto& be = std::get<MarrowfenBehaviourEvent>(ev);
        if (auto* e = std::get_if<MarrowfenBehaviourEvent::Identify>(&be.v)) {
            std::vector<std::string> protos;
            for (const auto& p : e->info.protocols) protos.push_back(sanitize_log(p));
            mw_core::log::info(kLog, "Identified peer {}: agent={}, protocols={}", e->peer.to_base58(),
                               sanitize_log(e->info.agent_version), fmt::format("{}", protos));
            DhtEvent::PeerDiscovered d;
            d.peer_id = e->peer.to_base58();
            for (const auto& a : e->info.listen_addrs) {
                if (multiaddr_is_loopback(a)) continue;
                b->kademlia().add_address(e->peer, a);
                d.addrs.push_back(a);
            }
            if (auto p2p = Multiaddr::parse("/p2p/" + d.peer_id)) d.addrs.push_back(*p2p);
            // The node id comes from the key the connection authenticated (the peer id embeds it),
            // never from the identify answer's own key field, which nothing ties to the peer.
            if (auto key = e->peer.ed25519_key()) d.node_id = mw_core::PeerId(*key).to_string();
            d.api_port = parse_agent_api_port(e->info.agent_version);
            send(std::move(d));
        } else if (auto* e = std::get_if<MarrowfenBehaviourEvent::Kademlia>(&be.v)) {
            handle_kad(*e);
        } else if (auto* e = std::get_if<MarrowfenBehaviourEvent::Mdns>(&be.v)) {
            for (const auto& [peer, addr] : *e) {
                mw_core::log::info(kLog, "mDNS discovered peer: {} at {}", peer.to_base58(), sanitize_log(addr.to_string()));
                b->kademlia().add_address(peer, addr);
                send(DhtEvent::PeerDiscovered{peer.to_base58(), {addr}, std::nullopt, std::nullopt});
            }
        }
    }
};

// A closed event queue drops them, without a log.
asio::awaitable<void> flush(Loop& L) {
    auto events = std::exchange(L.out, {});
    for (auto& e : events)
        if (L.tx) co_await L.tx->send(std::move(e));
}

asio::awaitable<void> run_loop(std::shared_ptr<Loop> L) {
    for (;;) {
        bool ev = !L->inbox.empty();
        bool cmd = L->rx.ready();
        if (ev && cmd) (L->rng() & 1 ? ev : cmd) = false;
        if (ev) {
            NodeEvent e = std::move(L->inbox.front());
            L->inbox.pop_front();
            L->handle(std::move(e));
            co_await flush(*L);
            continue;
        }
        std::optional<DhtCommand> c;
        if (cmd) {
            c = L->rx.try_receive();
        } else {
            if (L->rx.senders_gone()) {
                mw_core::log::error(kLog, "DHT command channel closed without shutdown; loop exiting");
                break;
            }
            L->waiting = true;
            c = co_await L->rx.receive();
            L->waiting = false;
        }
        if (c && !L->handle(std::move(*c))) break;
    }
    // Closing the command queue turns `is_alive` false; the swarm's end closes every connection;
    // the event queue ends for the consumer after what it already holds.
    L->rx.close();
    for (auto& [key, timer] : L->deferred) timer->cancel();
    L->deferred.clear();
    L->b.reset();
    L->tx.reset();
    L->inbox.clear();
}

}  // namespace

void spawn_node_loop(std::unique_ptr<MarrowfenBehaviour> behaviour, CommandReceiver commands, EventSender events) {
    auto ex = behaviour->swarm().executor();
    auto L = std::make_shared<Loop>(std::move(behaviour), std::move(commands), std::move(events));
    std::weak_ptr<Loop> weak = L;
    L->self = weak;
    L->b->set_event_handler([weak](NodeEvent e) {
        // The loop does nothing with a ping's result: waking it for one, every connection's every
        // ping, would be all an idle node does.
        if (auto* be = std::get_if<MarrowfenBehaviourEvent>(&e);
            be && std::holds_alternative<MarrowfenBehaviourEvent::Ping>(be->v))
            return;
        auto l = weak.lock();
        if (!l || !l->b) return;
        // Counted as the connection comes or goes, not when the loop reaches the event: the mesh
        // check reads this count without waiting on the loop.
        if (auto* sw = std::get_if<SwarmEvent>(&e);
            sw && (std::holds_alternative<event::ConnectionEstablished>(*sw) || std::holds_alternative<event::ConnectionClosed>(*sw)))
            l->rx.set_connected(connected_peer_count(l->b->swarm()));
        l->inbox.push_back(std::move(e));
        l->wake();
    });
    L->rx.on_senders_gone([weak, ex] {
        asio::post(ex, [weak] {
            if (auto l = weak.lock()) l->wake();
        });
    });
    // The completion handler is the supervisor: it runs once, when the loop has ended.
    asio::co_spawn(ex, run_loop(L), [](std::exception_ptr e) {
        if (!e) {
            mw_core::log::warn(kLog, "DHT event loop exited");
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
            if (se.code() == asio::error::operation_aborted) {
                mw_core::log::error(kLog, "DHT event loop failed: {}", "task was cancelled");
                return;
            }
        } catch (...) {
        }
        mw_core::log::error(kLog, "DHT event loop panicked: {}", panic_payload_str(e));
    });
}

}  // namespace mw_dht::node
