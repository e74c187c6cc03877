// GCC 12 at -O2 reports a false overflow inside libstdc++'s vector::insert (GCC bug 107852).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "mw_core/peer_call.hpp"

#include <charconv>
#include <chrono>

#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"

namespace mw_core::identity {

namespace {
// Starts every signed payload, so a signature made for another purpose with the same key does not
// fit here. Both sides must use the same tag.
constexpr std::string_view kTag = "marrowfen:peer-call:v2:";

// Folds only ASCII letters and does not depend on the locale, which suits HTTP header names.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<int64_t> parse_i64(std::string_view s) {
    // from_chars takes no "+", and a "+" must not let a "-" in behind it.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up, so "12x" is refused. A number beyond the int64_t range, such
    // as 9223372036854775808, is refused through ec.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}
}  // namespace

// Builds the bytes that are signed: tag, peer key, method, zero byte, path, zero byte, timestamp,
// body hash. The zero bytes keep "GET" with "/a" apart from "GE" with "T/a". Signer and verifier
// both call this, so a change in the layout breaks calls between old and new peers.
std::vector<uint8_t> peer_call_payload(const PeerId& peer, std::string_view method, std::string_view path,
                                       int64_t timestamp, std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    // After the tag, the key and the two texts come 2 zero bytes, 8 timestamp bytes and a 32-byte
    // digest.
    out.reserve(kTag.size() + 32 + method.size() + path.size() + 2 + 8 + 32);
    auto put = [&](std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
    put(crypto::as_bytes(kTag));
    put(peer.as_span());
    put(crypto::as_bytes(method));
    out.push_back(0);
    put(crypto::as_bytes(path));
    out.push_back(0);
    auto u = static_cast<uint64_t>(timestamp);
    // Most significant byte first: 258 ends in 01 02. A negative timestamp goes in as its two's
    // complement bits.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
    put(crypto::sha256(body));
    return out;
}

int64_t unix_now_secs() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A clock set before 1970 gives 0 rather than a negative time.
    return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

std::array<HeaderPair, 3> peer_call_headers_at(const Identity& id, std::string_view method, std::string_view path,
                                               std::span<const uint8_t> body, int64_t timestamp) {
    // The timestamp signed here is the same one sent in the header. Method, path and body are not
    // in the headers, so the receiver has to supply exactly the same ones from the request.
    auto sig = id.sign(peer_call_payload(id.peer_id(), method, path, timestamp, body));
    return {HeaderPair{std::string(kPeerHeader), id.peer_id().to_string()},
            HeaderPair{std::string(kTimestampHeader), std::to_string(timestamp)},
            HeaderPair{std::string(kSignatureHeader), hex::encode(sig)}};
}

std::array<HeaderPair, 3> peer_call_headers(const Identity& id, std::string_view method, std::string_view path,
                                            std::span<const uint8_t> body) {
    return peer_call_headers_at(id, method, path, body, unix_now_secs());
}

bool verify_peer_call(const PeerId& peer, std::string_view method, std::string_view path, int64_t timestamp,
                      std::span<const uint8_t> body, std::span<const uint8_t> signature, int64_t now) {
    // The exact difference, computed wide so that timestamps near the i64 limits cannot overflow.
    __int128 diff = static_cast<__int128>(now) - static_cast<__int128>(timestamp);
    // The window reaches both ways and includes its ends: a timestamp exactly kPeerCallWindowSecs
    // old or ahead still passes. This runs before the far more costly signature check.
    if (diff > kPeerCallWindowSecs || diff < -kPeerCallWindowSecs) return false;
    // A malformed key, a wrong signature length and a failed check all become a plain false.
    return verify_signature(peer, peer_call_payload(peer, method, path, timestamp, body), signature).has_value();
}

std::optional<PeerCallHeaders> read_peer_call_headers(std::optional<std::string_view> peer,
                                                      std::optional<std::string_view> timestamp,
                                                      std::optional<std::string_view> signature) {
    if (!peer || !timestamp || !signature) return std::nullopt;
    auto id = PeerId::from_str(*peer);
    auto ts = parse_i64(*timestamp);
    auto sig = hex::decode(*signature);
    // One unreadable value rejects all three. The signature may still have any length here;
    // verify_signature insists on 64 bytes.
    if (!id || !ts || !sig) return std::nullopt;
    return PeerCallHeaders{*id, *ts, std::move(*sig)};
}

std::optional<PeerCallHeaders> read_peer_call_headers(std::span<const HeaderPair> headers) {
    // Returns the first header with that name, so later repeats are ignored. The views point into
    // headers, and their contents are decoded before this function returns.
    auto find = [&](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [k, v] : headers)
            if (iequals(k, name)) return std::string_view(v);
        return std::nullopt;
    };
    return read_peer_call_headers(find(kPeerHeader), find(kTimestampHeader), find(kSignatureHeader));
}

std::optional<PeerId> check_peer_call(std::span<const HeaderPair> headers, std::string_view method,
                                      std::string_view path, std::span<const uint8_t> body, int64_t now) {
    auto h = read_peer_call_headers(headers);
    if (!h || !verify_peer_call(h->peer, method, path, h->timestamp, body, h->signature, now)) return std::nullopt;
    // The peer id is only a claim in a header until verify_peer_call succeeds, so it is handed out
    // only after that.
    return h->peer;
}

}  // namespace mw_core::identity
#pragma GCC diagnostic pop
