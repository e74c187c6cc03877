#include "mw_p2p/kad/routing_table.hpp"

#include <algorithm>

namespace mw_p2p::kad {

RoutingTable::RoutingTable(PeerId local, size_t k, std::chrono::milliseconds pending_timeout)
    : local_(local), local_key_(KeyBytes::of(local)), k_(k), pending_timeout_(pending_timeout) {}

RoutingTable::Bucket* RoutingTable::bucket_for(const KeyBytes& key, int* index) {
    auto i = local_key_.distance(key).bucket_index();
    if (!i) return nullptr;
    if (index) *index = *i;
    return &buckets_[static_cast<size_t>(*i)];
}

void RoutingTable::place(Bucket& b, RoutingEntry e) {
    if (e.status == NodeStatus::Connected) {
        b.nodes.push_back(std::move(e));
    } else {
        b.nodes.insert(b.nodes.begin() + static_cast<std::ptrdiff_t>(b.first_connected), std::move(e));
        ++b.first_connected;
    }
}

void RoutingTable::apply_pending(Bucket& b, Instant now) {
    if (!b.pending || b.pending->replace_at > now) return;
    RoutingEntry e = std::move(b.pending->entry);
    b.pending.reset();
    if (b.nodes.size() >= k_) {
        if (b.first_connected == 0) return;  // every entry is connected: the pending one loses
        b.nodes.erase(b.nodes.begin());
        --b.first_connected;
    }
    place(b, std::move(e));
}

void RoutingTable::apply_pending(Instant now) {
    for (auto& b : buckets_) apply_pending(b, now);
}

static bool add_addr(std::vector<Multiaddr>& list, const Multiaddr& a) {
    if (std::find(list.begin(), list.end(), a) != list.end()) return false;
    if (list.size() >= RoutingTable::max_addresses) list.erase(list.begin());
    list.push_back(a);
    return true;
}

RoutingTable::Outcome RoutingTable::update(const PeerId& peer, const std::optional<Multiaddr>& addr,
                                           NodeStatus status, Instant now) {
    KeyBytes key = KeyBytes::of(peer);
    Bucket* b = bucket_for(key);
    if (!b) return Outcome::SelfEntry;
    apply_pending(*b, now);

    auto it = std::find_if(b->nodes.begin(), b->nodes.end(), [&](const RoutingEntry& e) { return e.peer == peer; });
    if (it != b->nodes.end()) {
        bool changed = addr && add_addr(it->addresses, *addr);
        size_t pos = static_cast<size_t>(it - b->nodes.begin());
        bool was_connected = pos >= b->first_connected;
        if (status == NodeStatus::Connected && pos == 0 && !was_connected) b->pending.reset();
        RoutingEntry e = std::move(*it);
        b->nodes.erase(it);
        if (!was_connected) --b->first_connected;
        changed = changed || (e.status != status);
        e.status = status;
        place(*b, std::move(e));
        return changed ? Outcome::Updated : Outcome::Unchanged;
    }
    if (b->pending && b->pending->entry.peer == peer) {
        if (addr) add_addr(b->pending->entry.addresses, *addr);
        b->pending->entry.status = status;
        return Outcome::Pending;
    }
    if (!addr) return Outcome::NoAddress;
    RoutingEntry e{peer, key, {*addr}, status};
    if (b->nodes.size() < k_) {
        place(*b, std::move(e));
        return Outcome::Inserted;
    }
    if (status == NodeStatus::Connected && b->first_connected > 0 && !b->pending) {
        b->pending = Pending{std::move(e), now + pending_timeout_};
        return Outcome::Pending;
    }
    return Outcome::Full;
}

void RoutingTable::set_status(const PeerId& peer, NodeStatus status, Instant now) {
    Bucket* b = bucket_for(KeyBytes::of(peer));
    if (!b) return;
    if (b->pending && b->pending->entry.peer == peer) {
        b->pending->entry.status = status;
        return;
    }
    if (find(peer)) update(peer, std::nullopt, status, now);
}

void RoutingTable::address_failed(const PeerId& peer, const Multiaddr& addr) {
    Bucket* b = bucket_for(KeyBytes::of(peer));
    if (!b) return;
    for (auto it = b->nodes.begin(); it != b->nodes.end(); ++it) {
        if (it->peer != peer) continue;
        std::erase(it->addresses, addr);
        if (it->addresses.empty()) remove(peer);
        return;
    }
    if (b->pending && b->pending->entry.peer == peer) {
        std::erase(b->pending->entry.addresses, addr);
        if (b->pending->entry.addresses.empty()) b->pending.reset();
    }
}

bool RoutingTable::remove(const PeerId& peer) {
    Bucket* b = bucket_for(KeyBytes::of(peer));
    if (!b) return false;
    auto it = std::find_if(b->nodes.begin(), b->nodes.end(), [&](const RoutingEntry& e) { return e.peer == peer; });
    if (it == b->nodes.end()) {
        if (b->pending && b->pending->entry.peer == peer) {
            b->pending.reset();
            return true;
        }
        return false;
    }
    if (static_cast<size_t>(it - b->nodes.begin()) < b->first_connected) --b->first_connected;
    b->nodes.erase(it);
    return true;
}

const RoutingEntry* RoutingTable::find(const PeerId& peer) const {
    auto i = local_key_.distance(KeyBytes::of(peer)).bucket_index();
    if (!i) return nullptr;
    for (const auto& e : buckets_[static_cast<size_t>(*i)].nodes)
        if (e.peer == peer) return &e;
    return nullptr;
}

bool RoutingTable::is_pending(const PeerId& peer) const {
    auto i = local_key_.distance(KeyBytes::of(peer)).bucket_index();
    if (!i) return false;
    const auto& p = buckets_[static_cast<size_t>(*i)].pending;
    return p && p->entry.peer == peer;
}

std::vector<RoutingEntry> RoutingTable::closest(const KeyBytes& target, size_t n, const PeerId* exclude) const {
    std::vector<const RoutingEntry*> all;
    for (const auto& b : buckets_)
        for (const auto& e : b.nodes)
            if (!exclude || e.peer != *exclude) all.push_back(&e);
    auto by_distance = [&](const RoutingEntry* a, const RoutingEntry* b) {
        return a->key.distance(target) < b->key.distance(target);
    };
    size_t m = std::min(n, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(m), all.end(), by_distance);
    std::vector<RoutingEntry> out;
    out.reserve(m);
    for (size_t i = 0; i < m; ++i) out.push_back(*all[i]);
    return out;
}

size_t RoutingTable::size() const {
    size_t n = 0;
    for (const auto& b : buckets_) n += b.nodes.size();
    return n;
}

std::vector<int> RoutingTable::non_empty_buckets() const {
    std::vector<int> out;
    for (size_t i = 0; i < buckets_.size(); ++i)
        if (!buckets_[i].nodes.empty()) out.push_back(static_cast<int>(i));
    return out;
}

size_t RoutingTable::bucket_size(int index) const {
    return index >= 0 && index < static_cast<int>(buckets_.size()) ? buckets_[index].nodes.size() : 0;
}

}  // namespace mw_p2p::kad
