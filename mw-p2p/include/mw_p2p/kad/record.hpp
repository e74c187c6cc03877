#pragma once
// DHT records, provider records and the storage interface the Kademlia member calls. The store
// never looks at expiry instants: the DHT decides about expiry and removes entries itself.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "mw_p2p/multiaddr.hpp"
#include "mw_p2p/peer_id.hpp"

namespace mw_p2p::kad {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Bytes = std::vector<uint8_t>;

struct Record {
    Bytes key;
    Bytes value;
    std::optional<PeerId> publisher;  // the node that first published it
    std::optional<Instant> expires;

    bool is_expired(Instant now) const { return expires && *expires <= now; }
    bool operator==(const Record&) const = default;
};

struct ProviderRecord {
    Bytes key;
    PeerId provider;
    std::optional<Instant> expires;
    std::vector<Multiaddr> addresses;

    bool is_expired(Instant now) const { return expires && *expires <= now; }
    bool operator==(const ProviderRecord&) const = default;
};

enum class StoreError {
    MaxRecords,       // no room for another record
    ValueTooLarge,    // the value exceeds the store's size limit
    MaxProvidedKeys,  // no room for another key with providers
    MessageTooLarge,  // the record would not fit in one DHT message, so no peer could receive it
};

// Debug form, e.g. "ValueTooLarge".
std::string_view debug_name(StoreError e);
// Human-readable text.
std::string_view message(StoreError e);

// What the Kademlia member needs of its storage. Used from one task only.
class RecordStore {
public:
    virtual ~RecordStore() = default;

    virtual const Record* get(const Bytes& key) const = 0;
    virtual std::expected<void, StoreError> put(Record record) = 0;
    virtual void remove(const Bytes& key) = 0;
    virtual std::vector<const Record*> records() const = 0;

    virtual std::expected<void, StoreError> add_provider(ProviderRecord record) = 0;
    virtual std::vector<ProviderRecord> providers(const Bytes& key) const = 0;
    virtual std::vector<const ProviderRecord*> provided() const = 0;
    virtual void remove_provider(const Bytes& key, const PeerId& provider) = 0;
};

}  // namespace mw_p2p::kad
