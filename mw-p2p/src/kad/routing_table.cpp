#include "mw_p2p/kad/routing_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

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
    touched(b);
}

void RoutingTable::touched(const Bucket& b) {
    auto i = static_cast<size_t>(&b - buckets_.data());
    uint64_t bit = uint64_t{1} << (i % 64);
    non_empty_[i / 64] = b.nodes.empty() ? non_empty_[i / 64] & ~bit : non_empty_[i / 64] | bit;
    with_pending_[i / 64] = b.pending ? with_pending_[i / 64] | bit : with_pending_[i / 64] & ~bit;
}

void RoutingTable::apply_pending(Bucket& b, Instant now) {
    if (!b.pending || b.pending->replace_at > now) return;
    RoutingEntry e = std::move(b.pending->entry);
    b.pending.reset();
    touched(b);
    if (b.nodes.size() >= k_) {
        if (b.first_connected == 0) return;  // every entry is connected: the pending one loses
        b.nodes.erase(b.nodes.begin());
        --b.first_connected;
    }
    place(b, std::move(e));
}

// Only the buckets with a pending entry: this runs before every answer and walk.
void RoutingTable::apply_pending(Instant now) {
    for (size_t w = 0; w < 4; ++w)
        for (uint64_t m = with_pending_[w]; m; m &= m - 1)
            apply_pending(buckets_[64 * w + static_cast<size_t>(std::countr_zero(m))], now);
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
    Outcome o = update_in(*b, key, peer, addr, status, now);
    touched(*b);
    return o;
}

RoutingTable::Outcome RoutingTable::update_in(Bucket& bucket, const KeyBytes& key, const PeerId& peer,
                                              const std::optional<Multiaddr>& addr, NodeStatus status, Instant now) {
    Bucket* b = &bucket;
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
        touched(*b);
    }
}

bool RoutingTable::remove(const PeerId& peer) {
    Bucket* b = bucket_for(KeyBytes::of(peer));
    if (!b) return false;
    auto it = std::find_if(b->nodes.begin(), b->nodes.end(), [&](const RoutingEntry& e) { return e.peer == peer; });
    if (it == b->nodes.end()) {
        if (b->pending && b->pending->entry.peer == peer) {
            b->pending.reset();
            touched(*b);
            return true;
        }
        return false;
    }
    if (static_cast<size_t>(it - b->nodes.begin()) < b->first_connected) --b->first_connected;
    b->nodes.erase(it);
    touched(*b);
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

namespace {

// A key or distance as four big-endian words, most significant first: compared and XORed a word at a time.
using Words = std::array<uint64_t, 4>;

Words words_of(const std::array<uint8_t, 32>& b) {
    Words w;
    for (size_t i = 0; i < 4; ++i) {
        uint64_t v;
        std::memcpy(&v, b.data() + 8 * i, 8);
        if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
        w[i] = v;
    }
    return w;
}

}  // namespace

// With d = local XOR target, an entry of bucket i differs from d first at bit i: buckets whose bit
// of d is set are nearer than every bucket below them, the others farther. So the nearest come
// from the set bits of d, highest first, then from the clear bits, lowest first; only as many
// buckets as fill `n` are read, and each entry's distance is computed once.
std::vector<const RoutingEntry*> RoutingTable::closest_refs(const KeyBytes& target, size_t n, const PeerId* exclude) const {
    std::vector<const RoutingEntry*> out;
    if (n == 0) return out;
    const Words t = words_of(target.bytes);
    const Words l = words_of(local_key_.bytes);
    // Bucket bits in the layout of non_empty_: word 3 holds buckets 192 to 255, the key's first 8 bytes.
    std::array<uint64_t, 4> d;
    for (size_t w = 0; w < 4; ++w) d[w] = t[3 - w] ^ l[3 - w];

    std::vector<std::pair<Words, const RoutingEntry*>> near;
    auto take = [&](size_t index) {
        near.clear();
        for (const auto& e : buckets_[index].nodes) {
            if (exclude && e.peer == *exclude) continue;
            Words k = words_of(e.key.bytes);
            for (size_t w = 0; w < 4; ++w) k[w] ^= t[w];
            near.emplace_back(k, &e);
        }
        std::sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [_, e] : near) {
            if (out.size() >= n) return;
            out.push_back(e);
        }
    };
    for (size_t w = 4; w-- > 0 && out.size() < n;) {
        for (uint64_t m = d[w] & non_empty_[w]; m && out.size() < n;) {
            int bit = 63 - std::countl_zero(m);
            m &= ~(uint64_t{1} << bit);
            take(64 * w + static_cast<size_t>(bit));
        }
    }
    for (size_t w = 0; w < 4 && out.size() < n; ++w) {
        for (uint64_t m = ~d[w] & non_empty_[w]; m && out.size() < n; m &= m - 1)
            take(64 * w + static_cast<size_t>(std::countr_zero(m)));
    }
    return out;
}

std::vector<RoutingEntry> RoutingTable::closest(const KeyBytes& target, size_t n, const PeerId* exclude) const {
    std::vector<RoutingEntry> out;
    auto refs = closest_refs(target, n, exclude);
    out.reserve(refs.size());
    for (const RoutingEntry* e : refs) out.push_back(*e);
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
