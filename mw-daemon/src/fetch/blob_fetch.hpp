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

// One pass over one wanted blob: sources from the tracker, metadata from the first that gives
// metadata describing the blob, then every missing piece, a window of up to 64 requests open over
// the sources at once (a new one as soon as one ends), each piece streamed straight into the
// download's file, checked against its hash and counted as it arrives; when the last piece is in,
// the rest of the whole blob's digest is taken outside the state's lock and the blob stored. Ends
// when no piece is left or every source failed once. Never fails: problems are logged, or leave
// the blob wanted for the next pass. False: what is left waits for the sources' rest.
Task<bool> fetch_blob_once(api::SharedState state, PeerClient client, mw_core::BlobId blob);

// One pass of the fetch task: every wanted collection, then every wanted blob, in turn, the end
// of each blob (its final check and store) running on beside the next one's pieces; no client is
// made when nothing is wanted. True when work is ready for another pass at once: a blob whose
// pass got all its pieces and needs more, or a blob that became wanted during the pass.
Task<bool> run_fetch_tick(api::SharedState state);

}  // namespace marrowfen::fetch
