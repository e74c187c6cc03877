// What another node answers to GET /api/peers/exchange, and the known-peer entries in it. Input:
// one body. An accepted answer in record form writes and reads back to itself; every entry it
// tells is split, joined, made canonical and merged into a peer list as the gossip does, where a
// canonical entry stays canonical, a joined entry splits back to the same parts, and the list
// keeps one entry per listener and stays within its bound.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mw_core/json.hpp"
#include "mw_daemon/node/exchange_answer.hpp"
#include "mw_daemon/services/known_peers.hpp"

namespace {

using namespace marrowfen::api;

// Says which property failed before aborting: optimised builds fold the aborts together.
#define MW_CHECK(cond)                                                                   \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::fprintf(stderr, "fuzz_exchange_answer:%d: %s failed\n", __LINE__, #cond); \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

bool same_parts(const SplitPeerEntry& a, const SplitPeerEntry& b) {
    return a.proto == b.proto && a.host == b.host && a.p2p_id == b.p2p_id && a.node_id == b.node_id &&
           a.api_port == b.api_port && a.tcp_port == b.tcp_port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto full = PeerExchangeResponse::from_json(body)) {
        auto again = PeerExchangeResponse::from_json(mw_core::json::dump(full->to_json_value()));
        MW_CHECK(again && again->peer_id == full->peer_id && again->peers == full->peers && again->caches == full->caches);
    }
    auto answer = read_exchange_answer(body);
    if (!answer) return 0;
    for (const auto& c : answer->caches) (void)c.verify();

    std::vector<std::string> list;
    SeenMap seen;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& entry : answer->peers) {
        (void)parse_peer_multiaddr(entry);
        (void)peer_entry_parts(entry);
        (void)peer_entry_p2p_id(entry);
        if (auto tagged = tag_bootstrap_addr(entry, answer->peer_id)) (void)canonical_peer_entry(*tagged);
        if (auto canon = canonical_peer_entry(entry)) {
            auto twice = canonical_peer_entry(*canon);
            MW_CHECK(twice && *twice == *canon);
        }
        auto parts = split_peer_entry(entry);
        if (!parts) continue;
        std::string joined = join_peer_entry(*parts);
        auto back = split_peer_entry(joined);
        MW_CHECK(back && same_parts(*back, *parts));
        auto at = same_listener_index(list, *parts);
        bool appended = push_known_peer(list, seen, joined, false, now);
        MW_CHECK(!(appended && at));
        MW_CHECK(list.size() <= kMaxKnownPeers);
    }
    // One entry per listener.
    for (size_t i = 0; i < list.size(); ++i) {
        auto parts = split_peer_entry(list[i]);
        if (!parts) continue;
        auto first = same_listener_index(list, *parts);
        MW_CHECK(first && *first == i);
    }
    return 0;
}
