#pragma once
// Signed calls between nodes: the sender signs method, path, a timestamp and the body's hash, and
// sends its peer id, the timestamp and the signature in three headers; the receiver checks the
// signature and a window of 300 seconds around its own clock. Independent of any HTTP library.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mw_core/identity.hpp"

namespace mw_core::identity {

inline constexpr std::string_view kPeerHeader = "X-MF-Peer";
inline constexpr std::string_view kTimestampHeader = "X-MF-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-MF-Signature";
// How far a call's timestamp may lie from the receiver's clock, either way, in seconds.
inline constexpr int64_t kPeerCallWindowSecs = 300;

using HeaderPair = std::pair<std::string, std::string>;

// "marrowfen:peer-call:v2:" || peer || method || 0 || path || 0 || timestamp (i64 big-endian)
// || SHA-256(body). Signed as it is, not hashed first.
std::vector<uint8_t> peer_call_payload(const PeerId& peer, std::string_view method, std::string_view path,
                                       int64_t timestamp, std::span<const uint8_t> body);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
int64_t unix_now_secs();

// The three headers (X-MF-Peer, X-MF-Timestamp, X-MF-Signature, in that order) for a call signed
// now. `path` is the request path without its query string; a call without body signs {}.
std::array<HeaderPair, 3> peer_call_headers(const Identity& id, std::string_view method, std::string_view path,
                                            std::span<const uint8_t> body);
std::array<HeaderPair, 3> peer_call_headers_at(const Identity& id, std::string_view method, std::string_view path,
                                               std::span<const uint8_t> body, int64_t timestamp);

// True when `now` lies within 300 s of `timestamp` (either way, inclusive) and the signature is
// `peer`'s over the payload. Every failure is false.
bool verify_peer_call(const PeerId& peer, std::string_view method, std::string_view path, int64_t timestamp,
                      std::span<const uint8_t> body, std::span<const uint8_t> signature, int64_t now);

// The three headers as a receiver reads them.
struct PeerCallHeaders {
    PeerId peer;
    int64_t timestamp = 0;
    std::vector<uint8_t> signature;
};

// Reads the headers from a request's raw values (none when a header is missing). Peer id: the
// 64-digit hex reading; timestamp: signed decimal with an optional "+" or "-"; signature: hex of
// either case. Anything missing or unreadable: not a signed peer call.
std::optional<PeerCallHeaders> read_peer_call_headers(std::optional<std::string_view> peer,
                                                      std::optional<std::string_view> timestamp,
                                                      std::optional<std::string_view> signature);
// The same from a list of header pairs, names matched without regard to case (first one wins).
std::optional<PeerCallHeaders> read_peer_call_headers(std::span<const HeaderPair> headers);

// The verified sender of a request, or none when it is no valid signed peer call.
std::optional<PeerId> check_peer_call(std::span<const HeaderPair> headers, std::string_view method,
                                      std::string_view path, std::span<const uint8_t> body, int64_t now);

}  // namespace mw_core::identity
