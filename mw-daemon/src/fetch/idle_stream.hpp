#pragma once
// An answer from another node read piece by piece under an idle bound, for transfers (bundles)
// that may take longer in all than any fixed deadline.
#include <chrono>
#include <cstddef>

#include "fetch/peer_client.hpp"

namespace marrowfen::fetch {

// Like open_peer_stream, with each wait for the peer (resolving, connecting, sending, the head and
// every later read of PeerStream::next) bounded by `idle` instead of one deadline for the whole
// exchange: a long answer that keeps moving is never cut, a silent peer is ("operation timed
// out"). Pieces of the body are at most `piece` bytes; a body cut short is an error, never its end.
Task<std::expected<PeerStream, std::string>> open_idle_peer_stream(PeerRequest req, std::chrono::milliseconds idle,
                                                                   std::size_t piece = 16 * 1024);

}  // namespace marrowfen::fetch
