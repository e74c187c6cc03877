#pragma once
// What the node loop keeps about the lookups that commands started, and the small readers it
// applies to what peers tell it.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mw_p2p/multiaddr.hpp"

namespace mw_dht::node {

enum class PendingKind { Repo, Compute, Blob, Collection };

// Query id -> (kind, key). Emptied whole before an insertion once it holds `max_entries`, so that
// lookups that never finish cannot grow it without bound.
class PendingLookups {
public:
    static constexpr size_t max_entries = 4096;
    using Entry = std::pair<PendingKind, std::array<uint8_t, 32>>;

    void insert(uint64_t query, PendingKind kind, const std::array<uint8_t, 32>& key);
    const Entry* find(uint64_t query) const;
    std::optional<Entry> take(uint64_t query);
    size_t size() const { return table_.size(); }

private:
    std::unordered_map<uint64_t, Entry> table_;
};

// The API port from an identify agent text: the first white-space separated piece "api/<1-5
// digits>" whose number is 1 to 65535.
std::optional<uint16_t> parse_agent_api_port(std::string_view agent);

// True when a component is an IPv4 address 127.x.x.x or the IPv6 address ::1.
bool multiaddr_is_loopback(const mw_p2p::Multiaddr& addr);

// The text of what ended a task abnormally.
std::string panic_payload_str(const std::exception_ptr& payload);

}  // namespace mw_dht::node
