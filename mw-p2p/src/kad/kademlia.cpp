#include "mw_p2p/kad/kademlia.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kademlia_impl.hpp"
#include "mw_p2p/kad/clock.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"

namespace mw_p2p::kad {

namespace {
constexpr size_t max_job_queries = 16;
}  // namespace

std::string_view debug_name(BootstrapError) { return "NoKnownPeers"; }

// ------------------------------------------------------------------------------------------------

void Kademlia::Impl::start() {
    auto self = shared_from_this();
    if (cfg_.bootstrap_interval) asio::co_spawn(ex_, [self]() { return self->periodic_bootstrap(); }, asio::detached);
    asio::co_spawn(ex_, [self]() { return self->replication_job(); }, asio::detached);
    asio::co_spawn(ex_, [self]() { return self->publication_job(); }, asio::detached);
}

void Kademlia::Impl::stop() {
    stopped_ = true;
    handler_ = nullptr;
    auto_bootstrap_timer_.cancel();
    for (auto& t : sleepers_) t->cancel();
    sleepers_.clear();
    for (Query* q : active_) q->wake.cancel();
}

asio::awaitable<void> Kademlia::Impl::sleep(std::chrono::milliseconds d) {
    auto t = std::make_shared<MemberTimer>(ex_, d);
    sleepers_.push_back(t);
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(sleepers_, t);
}

void Kademlia::Impl::emit(Event e) {
    auto self = shared_from_this();
    asio::post(ex_, [self, e = std::move(e)]() {
        if (!self->stopped_ && self->handler_) self->handler_(e);
    });
}

KadPeer Kademlia::Impl::kad_peer(const RoutingEntry& e) const {
    return KadPeer{e.peer, e.addresses, net_.is_connected(e.peer) ? ConnectionType::Connected : ConnectionType::NotConnected};
}

std::vector<KadPeer> Kademlia::Impl::closer_peers_for(const Bytes& key, const PeerId& requester) {
    table_.apply_pending(now());
    std::vector<KadPeer> out;
    auto near = table_.closest_refs(KeyBytes::of(key), cfg_.k, &requester);
    out.reserve(near.size());
    for (const RoutingEntry* e : near) out.push_back(kad_peer(*e));
    return out;
}

void Kademlia::Impl::routing_event(const PeerId& peer, RoutingTable::Outcome o) {
    if (o == RoutingTable::Outcome::Inserted) {
        emit(events::RoutingUpdated{peer, true});
        // Only while the table is still filling: in a formed network, entries come and go as
        // connections do, and a walk for each would keep every node dialling.
        if (table_.size() <= cfg_.k) schedule_auto_bootstrap();
    } else if (o == RoutingTable::Outcome::Updated) {
        emit(events::RoutingUpdated{peer, false});
    }
}

void Kademlia::Impl::confirm(const PeerId& peer) {
    auto it = connected_.find(peer);
    if (it == connected_.end() || it->second.confirmed) return;
    it->second.confirmed = true;
    routing_event(peer, table_.update(peer, it->second.dialed, NodeStatus::Connected, now()));
}

// ---- iterative queries -------------------------------------------------------------------------

std::shared_ptr<Kademlia::Impl::Query> Kademlia::Impl::new_query(QueryId id, const Bytes& key_preimage, Message request) {
    auto q = std::make_shared<Query>(ex_);
    q->id = id;
    q->target = KeyBytes::of(key_preimage);
    q->request = std::move(request);
    q->deadline = now() + cfg_.query_timeout;
    table_.apply_pending(now());
    for (const RoutingEntry* e : table_.closest_refs(q->target, cfg_.k))
        q->peers.emplace(e->key.distance(q->target), PeerState{e->peer, e->addresses});
    q->next_ask = q->peers.begin();
    return q;
}

void Kademlia::Impl::add_closer(Query& q, const std::vector<KadPeer>& peers) {
    bool progress = false;
    size_t added = 0;
    for (const auto& p : peers) {
        if (p.id == local_ || added >= cfg_.k) continue;
        Distance d = KeyBytes::of(p.id).distance(q.target);
        // Most peers told of are known already: no state built for them, no address copied to compare.
        auto it = q.peers.lower_bound(d);
        const bool inserted = it == q.peers.end() || it->first != d;
        if (inserted) {
            it = q.peers.emplace_hint(it, d, PeerState{p.id, {}});
            if (q.next_ask == q.peers.end() || d < q.next_ask->first) q.next_ask = it;
        }
        auto& addrs = it->second.addrs;
        for (const auto& a : p.addrs) {
            if (addrs.size() >= RoutingTable::max_addresses) break;
            const auto& parts = a.components();
            if (!parts.empty() && parts.back().proto == Proto::P2p) {
                Multiaddr s = strip_p2p(a);
                if (std::find(addrs.begin(), addrs.end(), s) == addrs.end()) addrs.push_back(std::move(s));
            } else if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) {
                addrs.push_back(a);
            }
        }
        if (!inserted) continue;
        ++added;
        if (q.peers.begin() == it || q.peers.size() <= cfg_.k) progress = true;
    }
    if (progress) {
        q.no_progress = 0;
        q.stalled = false;
    } else if (++q.no_progress >= cfg_.parallelism) {
        q.stalled = true;
    }
}

void Kademlia::Impl::launch(const std::shared_ptr<Query>& q, PeerState& p, Instant t) {
    p.state = PeerStateKind::Waiting;
    p.deadline = t + cfg_.request_timeout;
    q->waiting.push_back(&p);
    auto self = shared_from_this();
    // The walk's peers stay in its map until it ends, and the query outlives this request.
    PeerState* state = &p;
    asio::co_spawn(
        ex_,
        [self, q, state, peer = p.peer, addrs = p.addrs]() mutable -> asio::awaitable<void> {
            PeerId asked = peer;
            auto r = co_await self->net_.request(std::move(peer), std::move(addrs), q->request,
                                                 self->cfg_.request_timeout);
            if (self->stopped_ || q->done) co_return;
            if (r) {
                state->state = PeerStateKind::Succeeded;
                if (q->on_response) q->on_response(asked, *r);
                self->add_closer(*q, r->closer_peers);
            } else {
                state->state = PeerStateKind::Failed;
                mw_core::log::debug(log_target, "request to {} failed: {}", asked.to_base58(),
                                    mw_core::sanitize::sanitize_log(r.error().message));
            }
            q->wake.cancel();
        },
        asio::detached);
}

asio::awaitable<Kademlia::Impl::Outcome> Kademlia::Impl::iterate(std::shared_ptr<Query> q) {
    auto self = shared_from_this();
    ++running_;
    active_.push_back(q.get());
    Outcome result = Outcome::Finished;
    for (;;) {
        if (stopped_) {
            result = Outcome::Stopped;
            break;
        }
        Instant t = now();
        if (t >= q->deadline) {
            result = Outcome::Timeout;
            break;
        }
        // Requests past their time are given up; the rest still count against the width.
        std::erase_if(q->waiting, [t](PeerState* p) {
            if (p->state != PeerStateKind::Waiting) return true;
            if (p->deadline > t) return false;
            p->state = PeerStateKind::Unresponsive;
            return true;
        });
        size_t waiting = q->waiting.size();
        // Nearest first: the query is done once the K nearest peers that answered are not preceded
        // by one still to answer or to ask, or when nobody is left to ask. Otherwise the nearest
        // not asked yet are asked while there is room.
        const size_t allowed = q->stalled ? cfg_.k : cfg_.parallelism;
        size_t succeeded = 0;
        bool enough = false, more = false;
        for (auto& [_, p] : q->peers) {
            if (p.state == PeerStateKind::Waiting || p.state == PeerStateKind::NotContacted) break;
            if (p.state == PeerStateKind::Succeeded && ++succeeded >= cfg_.k) {
                enough = true;
                break;
            }
        }
        if (!enough) fill_width(q, waiting, allowed, more, t);
        if (enough || (waiting == 0 && !more)) break;
        Instant next_wake = q->deadline;
        for (const PeerState* p : q->waiting) next_wake = std::min(next_wake, p->deadline);
        q->wake.expires_at(next_wake);
        boost::system::error_code ec;
        co_await q->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    q->done = true;
    --running_;
    std::erase(active_, q.get());
    co_return result;
}

// Asks the nearest peers not asked yet until `allowed` requests are out; `more` tells that
// someone is still left to ask.
void Kademlia::Impl::fill_width(const std::shared_ptr<Query>& q, size_t& waiting, size_t allowed, bool& more,
                                Instant t) {
    auto& it = q->next_ask;
    const auto skip = [&] {
        while (it != q->peers.end() && it->second.state != PeerStateKind::NotContacted) ++it;
    };
    skip();
    while (it != q->peers.end()) {
        if (waiting >= allowed) {
            more = true;
            return;
        }
        launch(q, it->second, t);
        ++waiting;
        ++it;
        skip();
    }
}

std::vector<PeerId> Kademlia::Impl::closest_succeeded(const Query& q) const {
    std::vector<PeerId> out;
    for (const auto& [_, p] : q.peers) {
        if (p.state != PeerStateKind::Succeeded) continue;
        out.push_back(p.peer);
        if (out.size() >= cfg_.k) break;
    }
    return out;
}

std::vector<std::pair<PeerId, std::vector<Multiaddr>>> Kademlia::Impl::closest_succeeded_with_addrs(const Query& q) const {
    std::vector<std::pair<PeerId, std::vector<Multiaddr>>> out;
    for (const auto& [_, p] : q.peers) {
        if (p.state != PeerStateKind::Succeeded) continue;
        out.emplace_back(p.peer, p.addrs);
        if (out.size() >= cfg_.replication_factor) break;
    }
    return out;
}

asio::awaitable<size_t> Kademlia::Impl::put_to(std::vector<std::pair<PeerId, std::vector<Multiaddr>>> peers,
                                               WireRecord rec, Instant deadline) {
    auto self = shared_from_this();
    struct State {
        size_t pending = 0;
        size_t ok = 0;
        MemberTimer wake;
        explicit State(asio::any_io_executor ex) : wake(ex) {}
    };
    auto st = std::make_shared<State>(ex_);
    Message msg{MessageType::PutValue, rec.key, rec, {}, {}};
    for (auto& [peer, addrs] : peers) {
        ++st->pending;
        asio::co_spawn(
            ex_,
            [self, st, msg, peer = peer, addrs = addrs]() -> asio::awaitable<void> {
                auto r = co_await self->net_.request(peer, addrs, msg, self->cfg_.request_timeout);
                if (r && r->type == MessageType::PutValue) ++st->ok;
                --st->pending;
                st->wake.cancel();
            },
            asio::detached);
    }
    while (st->pending > 0 && !stopped_ && now() < deadline) {
        st->wake.expires_at(deadline);
        boost::system::error_code ec;
        co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return st->ok;
}

asio::awaitable<std::vector<PeerId>> Kademlia::Impl::closest_peers(QueryId id, Bytes key, bool* timed_out) {
    auto q = new_query(id, key, Message{MessageType::FindNode, key, std::nullopt, {}, {}});
    Outcome o = co_await iterate(q);
    if (timed_out) *timed_out = o == Outcome::Timeout;
    co_return closest_succeeded(*q);
}

asio::awaitable<void> Kademlia::Impl::run_get(QueryId id, Bytes key, bool found_local) {
    auto self = shared_from_this();
    auto q = new_query(id, key, Message{MessageType::GetValue, key, std::nullopt, {}, {}});
    bool found = found_local;
    std::optional<WireRecord> best;
    if (const Record* r = store_.get(key)) best = WireRecord{r->key, r->value};
    std::map<Distance, std::pair<PeerId, std::vector<Multiaddr>>> cache_candidates;
    q->on_response = [&, self](const PeerId& from, const Message& m) {
        if (m.record && m.record->key == key) {
            found = true;
            if (!best) best = *m.record;
            emit(events::FoundRecord{id, from, Record{m.record->key, m.record->value, std::nullopt, std::nullopt}});
        } else if (!m.record) {
            Distance d = KeyBytes::of(from).distance(q->target);
            std::vector<Multiaddr> addrs;
            if (auto it = q->peers.find(d); it != q->peers.end()) addrs = it->second.addrs;
            cache_candidates.emplace(d, std::make_pair(from, std::move(addrs)));
            while (cache_candidates.size() > cfg_.cache_peers) cache_candidates.erase(std::prev(cache_candidates.end()));
        }
        // A record under another key was never asked for: ignored.
    };
    Outcome o = co_await iterate(q);
    q->on_response = nullptr;
    if (o == Outcome::Stopped) co_return;
    if (o == Outcome::Timeout) {
        emit(events::GetRecordFailed{id, key, "Timeout"});
        co_return;
    }
    if (!found) {
        emit(events::GetRecordNotFound{id, key});
        co_return;
    }
    emit(events::GetRecordFinished{id});
    if (best && cfg_.cache_peers > 0 && !cache_candidates.empty()) {
        std::vector<std::pair<PeerId, std::vector<Multiaddr>>> to;
        for (auto& [_, c] : cache_candidates) to.push_back(c);
        WireRecord rec = *best;
        Instant deadline = now() + cfg_.request_timeout;
        co_await put_to(std::move(to), std::move(rec), deadline);
    }
}

asio::awaitable<void> Kademlia::Impl::run_put(QueryId id, Record record) {
    auto q = new_query(id, record.key, Message{MessageType::FindNode, record.key, std::nullopt, {}, {}});
    Outcome o = co_await iterate(q);
    if (o == Outcome::Stopped) co_return;
    size_t ok = 0;
    if (o == Outcome::Finished) {
        // Named arguments: GCC 12 mishandles temporaries in co_await argument lists.
        auto peers = closest_succeeded_with_addrs(*q);
        WireRecord rec{record.key, record.value};
        ok = co_await put_to(std::move(peers), std::move(rec), q->deadline);
    }
    emit(events::PutRecordResult{id, record.key, ok, o == Outcome::Timeout});
}

asio::awaitable<void> Kademlia::Impl::run_closest(QueryId id, Bytes key) {
    bool timed_out = false;
    auto peers = co_await closest_peers(id, key, &timed_out);
    if (stopped_) co_return;
    emit(events::ClosestPeers{id, key, std::move(peers), timed_out});
}

// A random peer id whose key falls in the bucket of that index, found by trying: keys are
// hashed, so a bucket cannot be aimed at directly, and bucket b holds one key in 2^(256 - b).
std::optional<PeerId> Kademlia::Impl::random_id_in_bucket(int b) {
    constexpr int kTries = 4096;
    std::array<uint8_t, 32> k{};
    mw_core::crypto::random_bytes(k);
    for (int tries = 0; tries < kTries; ++tries) {
        // Not secret: a counter in the first bytes of one random draw makes each try's key.
        std::memcpy(k.data(), &tries, sizeof tries);
        auto candidate = PeerId::from_ed25519(k);
        if (table_.local_key().distance(KeyBytes::of(candidate.bytes())).bucket_index() == b) return candidate;
    }
    return std::nullopt;
}

asio::awaitable<void> Kademlia::Impl::run_bootstrap(QueryId id) {
    ++bootstraps_running_;
    co_await closest_peers(id, local_.bytes(), nullptr);
    // Then refresh every bucket farther than the nearest non-empty one, with a random key that
    // falls into it. A bucket refreshed within the refresh interval is not walked again: the
    // bootstraps that new entries, new connections and the period start would otherwise walk every
    // bucket each time, one walk per bucket and a dial for each peer not connected, and with
    // connections bounded below the network's size those dials never end. A full bucket is not
    // walked either: it has peers enough to route by, and the far buckets, full first, cost the
    // most dials (a walk into a far part of the network reaches peers this node is not connected to).
    auto buckets = table_.non_empty_buckets();
    if (!buckets.empty() && !stopped_) {
        for (int b = buckets.front() + 1; b < 256 && !stopped_; ++b) {
            if (table_.bucket_size(b) >= cfg_.k) continue;
            if (cfg_.bucket_refresh_interval) {
                auto at = bucket_refreshed_.find(b);
                if (at != bucket_refreshed_.end() && now() - at->second < *cfg_.bucket_refresh_interval) continue;
                bucket_refreshed_[b] = now();
            }
            // A walk for a key outside the bucket would walk another part of the network, most
            // likely the farthest half (half of all keys fall there): no key found, no walk. A
            // bucket too near for the tries lies next to the own id, which the first walk covers.
            auto target = random_id_in_bucket(b);
            if (!target) continue;
            co_await closest_peers(id, target->bytes(), nullptr);
        }
    }
    --bootstraps_running_;
    if (!stopped_) emit(events::BootstrapFinished{id});
}

// ---- periodic work -----------------------------------------------------------------------------

// Each new entry postpones the walk by the throttle: while a node is still meeting peers one
// after another, one walk follows the last of them, rather than one every throttle period (in a
// network of a hundred starting at once, those walks kept every node dialling everyone).
void Kademlia::Impl::schedule_auto_bootstrap() {
    if (!cfg_.bootstrap_throttle || stopped_) return;
    auto self = shared_from_this();
    auto_bootstrap_timer_.expires_after(*cfg_.bootstrap_throttle);  // ends a wait under way
    auto_bootstrap_timer_.async_wait([self](boost::system::error_code ec) {
        if (ec || self->stopped_ || self->bootstraps_running_ > 0 || self->table_.empty()) return;
        QueryId id = self->next_id_++;
        asio::co_spawn(self->ex_, [self, id]() { return self->run_bootstrap(id); }, asio::detached);
    });
}

asio::awaitable<void> Kademlia::Impl::periodic_bootstrap() {
    auto self = shared_from_this();
    while (!stopped_) {
        co_await sleep(*cfg_.bootstrap_interval);
        if (stopped_) break;
        if (bootstraps_running_ == 0 && !table_.empty()) co_await run_bootstrap(next_id_++);
    }
}

void Kademlia::Impl::expire_now() {
    Instant t = now();
    std::vector<Bytes> gone;
    for (const Record* r : store_.records())
        if (r->is_expired(t)) gone.push_back(r->key);
    for (const auto& k : gone) store_.remove(k);
}

asio::awaitable<void> Kademlia::Impl::replicate(std::vector<Record> records) {
    auto self = shared_from_this();
    auto in_flight = std::make_shared<size_t>(0);
    auto wake = std::make_shared<MemberTimer>(ex_);
    for (auto& r : records) {
        while (*in_flight >= max_job_queries && !stopped_) {
            wake->expires_after(std::chrono::seconds(1));
            boost::system::error_code ec;
            co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (stopped_) co_return;
        ++*in_flight;
        QueryId id = next_id_++;
        asio::co_spawn(
            ex_,
            [self, in_flight, wake, id, r = std::move(r)]() -> asio::awaitable<void> {
                auto q = self->new_query(id, r.key, Message{MessageType::FindNode, r.key, std::nullopt, {}, {}});
                if (co_await self->iterate(q) == Outcome::Finished) {
                    auto peers = self->closest_succeeded_with_addrs(*q);
                    WireRecord rec{r.key, r.value};
                    co_await self->put_to(std::move(peers), std::move(rec), q->deadline);
                }
                --*in_flight;
                wake->cancel();
            },
            asio::detached);
    }
}

// Every replication interval: drop expired records and providers, then push the records held
// for others to the peers now closest to them.
asio::awaitable<void> Kademlia::Impl::replication_job() {
    auto self = shared_from_this();
    while (!stopped_) {
        co_await sleep(cfg_.replication_interval);
        if (stopped_) break;
        expire_now();
        Instant t = now();
        std::vector<Record> batch;
        for (const Record* r : store_.records())
            if (!(r->publisher && *r->publisher == local_)) batch.push_back(*r);
        (void)t;
        co_await replicate(std::move(batch));
    }
}

// Every publication interval: renew the expiry of our own records and publish them again.
asio::awaitable<void> Kademlia::Impl::publication_job() {
    auto self = shared_from_this();
    while (!stopped_) {
        co_await sleep(cfg_.publication_interval);
        if (stopped_) break;
        std::vector<Record> batch;
        for (const Record* r : store_.records())
            if (r->publisher && *r->publisher == local_) batch.push_back(*r);
        for (auto& r : batch) {
            r.expires = now() + cfg_.record_ttl;
            (void)store_.put(r);
        }
        co_await replicate(std::move(batch));
    }
}

// ------------------------------------------------------------------------------------------------

Kademlia::Kademlia(asio::any_io_executor executor, PeerId local, RecordStore& store, Network& network, Config config)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(local), store, network, config)) {
    impl_->start();
}

Kademlia::~Kademlia() { impl_->stop(); }

void Kademlia::set_event_handler(std::function<void(const Event&)> handler) { impl_->handler_ = std::move(handler); }

std::expected<QueryId, StoreError> Kademlia::put_record(Record record) {
    auto& I = *impl_;
    Message probe{MessageType::PutValue, record.key, WireRecord{record.key, record.value}, {}, {}};
    if (encoded_size(probe) > max_message_size) return std::unexpected(StoreError::MessageTooLarge);
    if (!record.publisher) record.publisher = I.local_;
    if (!record.expires) record.expires = I.now() + I.cfg_.record_ttl;
    if (auto r = I.store_.put(record); !r) return std::unexpected(r.error());
    QueryId id = I.next_id_++;
    auto self = impl_;
    asio::co_spawn(I.ex_, [self, id, record = std::move(record)]() mutable { return self->run_put(id, std::move(record)); },
                   asio::detached);
    return id;
}

QueryId Kademlia::get_record(Bytes key) {
    auto& I = *impl_;
    QueryId id = I.next_id_++;
    bool found_local = false;
    if (const Record* r = I.store_.get(key)) {
        if (r->is_expired(I.now())) {
            I.store_.remove(key);
        } else {
            found_local = true;
            I.emit(events::FoundRecord{id, std::nullopt, *r});
        }
    }
    auto self = impl_;
    asio::co_spawn(I.ex_, [self, id, key = std::move(key), found_local]() mutable { return self->run_get(id, std::move(key), found_local); },
                   asio::detached);
    return id;
}

void Kademlia::remove_record(const Bytes& key) { impl_->store_.remove(key); }

QueryId Kademlia::get_closest_peers(Bytes key) {
    QueryId id = impl_->next_id_++;
    auto self = impl_;
    asio::co_spawn(impl_->ex_, [self, id, key = std::move(key)]() mutable { return self->run_closest(id, std::move(key)); },
                   asio::detached);
    return id;
}

std::expected<QueryId, BootstrapError> Kademlia::bootstrap() {
    if (impl_->table_.empty()) return std::unexpected(BootstrapError::NoKnownPeers);
    QueryId id = impl_->next_id_++;
    auto self = impl_;
    asio::co_spawn(impl_->ex_, [self, id]() { return self->run_bootstrap(id); }, asio::detached);
    return id;
}

RoutingTable::Outcome Kademlia::add_address(const PeerId& peer, const Multiaddr& addr) {
    auto& I = *impl_;
    NodeStatus st = I.connected_.contains(peer) ? NodeStatus::Connected : NodeStatus::Disconnected;
    auto o = I.table_.update(peer, strip_p2p(addr), st, I.now());
    I.routing_event(peer, o);
    return o;
}

void Kademlia::on_connection_established(const PeerId& peer, std::optional<Multiaddr> dialed) {
    auto& c = impl_->connected_[peer];
    ++c.connections;
    if (dialed && !c.dialed) c.dialed = strip_p2p(*dialed);
    if (c.confirmed) {
        auto o = impl_->table_.update(peer, c.dialed, NodeStatus::Connected, impl_->now());
        impl_->routing_event(peer, o);
    }
}

void Kademlia::on_connection_closed(const PeerId& peer, uint32_t remaining) {
    auto& I = *impl_;
    if (remaining > 0) return;
    I.connected_.erase(peer);
    I.table_.set_status(peer, NodeStatus::Disconnected, I.now());
}

void Kademlia::on_dial_failure(const PeerId& peer, const Multiaddr& addr) {
    if (impl_->connected_.contains(peer)) return;
    impl_->table_.address_failed(peer, strip_p2p(addr));
}

void Kademlia::on_remote_protocols(const PeerId& peer, const std::vector<std::string>& protocols) {
    if (std::find(protocols.begin(), protocols.end(), protocol_name) != protocols.end()) impl_->confirm(peer);
}

void Kademlia::on_protocol_confirmed(const PeerId& peer) { impl_->confirm(peer); }

const RoutingTable& Kademlia::routing_table() const { return impl_->table_; }
RecordStore& Kademlia::store() { return impl_->store_; }
const Config& Kademlia::config() const { return impl_->cfg_; }
const PeerId& Kademlia::local_peer() const { return impl_->local_; }
size_t Kademlia::running_queries() const { return impl_->running_; }
bool Kademlia::bootstrapping() const { return impl_->bootstraps_running_ > 0; }

}  // namespace mw_p2p::kad
