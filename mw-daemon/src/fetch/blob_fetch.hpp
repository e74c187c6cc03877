#pragma once
// Downloading the blobs this node wants from the peers that hold them, piece by piece over their
// HTTP APIs, and the periodic task that drives it.
#include <chrono>

#include "fetch/peer_client.hpp"
#include "mw_daemon/http/router.hpp"
#include "mw_core/types.hpp"

namespace marrowfen::fetch {

// At most this many piece requests of one blob are open at once.
inline constexpr std::size_t kPiecesInFlight = 64;
// How often a download in progress tells the DHT how many pieces it holds.
inline constexpr std::chrono::seconds kProgressEvery{1};
// Connections a pass keeps open to one peer at once, however many pieces it asks for: well below
// the cap a peer puts on the connections from one address, leaving room for the node's other calls.
inline constexpr std::size_t kConnectionsPerPeer = 8;
// The largest piece answer taken.
inline constexpr std::uint64_t kPieceLimit = 16 * 1024 * 1024;

// One pass of the fetch task: every wanted collection, then every wanted blob, in turn, the end
// of each blob (its final check and store) running on beside the next one's pieces; no client is
// made when nothing is wanted. True when work is ready for another pass at once: a blob whose
// pass got all its pieces and needs more, or a blob that became wanted during the pass.
Task<bool> run_fetch_tick(api::SharedState state);

}  // namespace marrowfen::fetch
