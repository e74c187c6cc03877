/*
 * Holds DHT records and provider entries in memory within fixed limits. Records live in
 * `records_`, with `order_` queueing their keys from oldest to newest write and `foreign_`
 * counting those that are not local; only that count is held to `max_records`, by evicting the
 * oldest foreign record. Provider entries are listed per key in `providers_`, and those naming the
 * local peer are copied into `provided_`, so changes to one must be carried over to the other. The
 * hashes start from a seed drawn once per process.
 */
#include "mw_dht/record_store.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "mw_core/crypto.hpp"

namespace mw_dht::store {

namespace {

// The static is set on the first call and then stays, which it must: with another seed, keys
// already in a table would no longer be found. Hash values differ between processes, so none may
// be stored or sent.
uint64_t process_seed() {
    static const uint64_t seed = [] {
        std::array<uint8_t, 8> b{};
        mw_core::crypto::random_bytes(b);
        uint64_t s = 0;
        for (uint8_t x : b) s = (s << 8) | x;
        return s;
    }();
    return seed;
}

// FNV-1a over the bytes, started from the seed and finished with a mixer.
uint64_t hash_bytes(uint64_t h, std::span<const uint8_t> data) {
    for (uint8_t b : data) h = (h ^ b) * 1099511628211ull;
    return h;
}
// Multiplication carries changes only towards higher bits; the shifts by 33 bring the high bits
// back down into the low ones.
uint64_t finish(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

}  // namespace

size_t KeyHash::operator()(const Bytes& key) const noexcept {
    return finish(hash_bytes(process_seed() ^ 1469598103934665603ull, key));
}

// Only key and provider are hashed, so two records that differ in nothing else but further fields
// get the same hash.
size_t ProviderHash::operator()(const ProviderRecord& r) const noexcept {
    uint64_t h = hash_bytes(process_seed() ^ 1469598103934665603ull, r.key);
    h = hash_bytes(h ^ 0x9e3779b97f4a7c15ull, r.provider.bytes());
    return finish(h);
}

BoundedStore::BoundedStore(PeerId local_peer_id) : local_(std::move(local_peer_id)) {}

// The pointer leads into the store and dangles once the record is removed or evicted.
const Record* BoundedStore::get(const Bytes& key) const {
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : &it->second;
}

std::expected<void, StoreError> BoundedStore::put(Record record) {
    // A value of exactly `max_value_bytes` is already refused, and nothing has changed by then.
    if (record.value.size() >= max_value_bytes) return std::unexpected(StoreError::ValueTooLarge);
    const bool local = is_local(record);

    if (auto it = records_.find(record.key); it != records_.end()) {
        // Both sides are counted, since a write may turn a local record foreign or the reverse;
        // foreign over foreign adds one and takes one away.
        foreign_ += local ? 0 : 1;
        foreign_ -= is_local(it->second) ? 0 : 1;
        if (auto q = std::find(order_.begin(), order_.end(), record.key); q != order_.end()) order_.erase(q);
        order_.push_back(record.key);
        it->second = std::move(record);
        // A peer's copy replacing one of ours now counts against the limit.
        if (foreign_ > max_records) evict_oldest_foreign();
        return {};
    }

    // Making room first keeps the count at `max_records`: one goes, one comes. A local record
    // evicts nothing.
    if (!local && foreign_ >= max_records) evict_oldest_foreign();
    order_.push_back(record.key);
    if (!local) ++foreign_;
    Bytes key = record.key;
    records_.emplace(std::move(key), std::move(record));
    return {};
}

// Pops keys from the front until a foreign record has been removed: keys of removed records and of
// our own records are passed over (ours re-enter the queue if a peer's copy ever replaces them).
void BoundedStore::evict_oldest_foreign() {
    while (!order_.empty()) {
        Bytes key = std::move(order_.front());
        order_.pop_front();
        auto it = records_.find(key);
        if (it != records_.end() && !is_local(it->second)) {
            records_.erase(it);
            --foreign_;
            return;
        }
    }
}

void BoundedStore::remove(const Bytes& key) {
    auto it = records_.find(key);
    if (it == records_.end()) return;
    // Must come before the erase, while the record can still be asked whose it is.
    if (!is_local(it->second)) --foreign_;
    records_.erase(it);
}

std::vector<const Record*> BoundedStore::records() const {
    std::vector<const Record*> out;
    out.reserve(records_.size());
    for (const auto& [_, r] : records_) out.push_back(&r);
    return out;
}

std::expected<void, StoreError> BoundedStore::add_provider(ProviderRecord record) {
    auto it = providers_.find(record.key);
    if (it == providers_.end()) {
        // The limit concerns new keys only; a key already listed still takes providers when the
        // table is full.
        if (providers_.size() >= max_provided_keys) return std::unexpected(StoreError::MaxProvidedKeys);
        it = providers_.emplace(record.key, std::vector<ProviderRecord>{}).first;
    }
    auto& list = it->second;
    const bool local = record.provider == local_;
    if (auto p = std::find_if(list.begin(), list.end(), [&](const ProviderRecord& r) { return r.provider == record.provider; });
        p != list.end()) {
        if (local) {
            // The old copy is found through `*p`, so it has to go before `*p` is overwritten
            // below, and `record` must be copied before it is moved from.
            provided_.erase(*p);
            provided_.insert(record);
        }
        *p = std::move(record);
        return {};
    }
    // A new provider for a full list is dropped, yet the caller gets success. Known providers were
    // updated above and never reach this.
    if (list.size() >= max_providers_per_key) return {};
    if (local) provided_.insert(record);
    list.push_back(std::move(record));
    return {};
}

std::vector<ProviderRecord> BoundedStore::providers(const Bytes& key) const {
    auto it = providers_.find(key);
    return it == providers_.end() ? std::vector<ProviderRecord>{} : it->second;
}

std::vector<const ProviderRecord*> BoundedStore::provided() const {
    std::vector<const ProviderRecord*> out;
    out.reserve(provided_.size());
    for (const auto& r : provided_) out.push_back(&r);
    return out;
}

void BoundedStore::remove_provider(const Bytes& key, const PeerId& provider) {
    auto it = providers_.find(key);
    if (it == providers_.end()) return;
    auto& list = it->second;
    if (auto p = std::find_if(list.begin(), list.end(), [&](const ProviderRecord& r) { return r.provider == provider; });
        p != list.end()) {
        if (p->provider == local_) provided_.erase(*p);
        list.erase(p);
    }
    // A key without providers is dropped, so that it stops counting towards `max_provided_keys`.
    if (list.empty()) providers_.erase(it);
}

}  // namespace mw_dht::store
