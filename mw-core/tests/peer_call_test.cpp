/*
 * Checks how calls between peers are signed and verified, against vectors from another
 * implementation and against the library's own output. The tests work upwards from the signed
 * bytes: first the payload built from peer, method, path, timestamp and body, then a signature
 * over it judged within a time window, then the three headers that carry peer, timestamp and
 * signature to the receiver. Verification takes the current time as an argument, so the edges of
 * the window can be tested exactly. Fixed seeds keep both identities, and so the expected bytes,
 * the same on each run.
 */
#include "mw_core/peer_call.hpp"

#include <gtest/gtest.h>

#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"

using namespace mw_core;
using namespace mw_core::identity;

namespace {
// From tests/vectors/peer_call_vectors.js (Node's own SHA-256 and Ed25519), key of seed 0..31.
constexpr const char* kPayloadGet =
    "6d6172726f7766656e3a706565722d63616c6c3a76323a03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8"
    "474554002f6170692f626c6f6273000000000000000001e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kSigGet =
    "1b4e4b6ea5654c76a1e87a7ac50a8c2f4e6c80ccf87d1e581317d728931b5d02a527d731106ef8057b464af8c92d36b9e4218ed5ed1019b07b"
    "260fd79bf9b407";
constexpr int64_t kTsPost = 1700000000;
constexpr const char* kPayloadPost =
    "6d6172726f7766656e3a706565722d63616c6c3a76323a03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8"
    "504f5354002f6170692f626c6f62732f782f70696563657300000000006553f1002cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa742"
    "5e73043362938b9824";
constexpr const char* kSigPost =
    "7d0f266939f71bc4e3c8ad489a2dbf471d9fa12e10060cacc8e6ad99914feaa66ea06727d7fff0beafd7fa51d6b825ef58e5462243b177e5"
    "48e65fcccebfbb01";
constexpr const char* kPayloadNeg =
    "6d6172726f7766656e3a706565722d63616c6c3a76323a03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8"
    "474554002f00fffffffffffffffbe3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The vectors belong to the key of exactly this seed, so changing one seed byte makes the payload
// and signature constants above useless.
Identity ident() {
    Identity::Seed s;
    for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(i);
    return Identity::from_seed(s);
}
Identity other_ident() {
    Identity::Seed s{};
    s.fill(9);
    return Identity::from_seed(s);
}
// Dereferences the decode result unchecked, so the text must be valid hex. It is used on the
// constants here and on signatures the library has just written.
std::vector<uint8_t> unhex(std::string_view s) { return *hex::decode(s); }
// Returns a view, not a copy: the text must outlive the span. The callers pass string literals,
// which live for the whole program.
std::span<const uint8_t> bytes(std::string_view s) { return crypto::as_bytes(s); }
}  // namespace

TEST(PeerCall, PayloadMatchesIndependentVectors) {
    auto id = ident();
    auto p = peer_call_payload(id.peer_id(), "GET", "/api/blobs", 1, {});
    EXPECT_EQ(p.size(), 110u);
    EXPECT_EQ(hex::encode(p), kPayloadGet);
    EXPECT_EQ(hex::encode(peer_call_payload(id.peer_id(), "POST", "/api/blobs/x/pieces", kTsPost, bytes("hello"))),
              kPayloadPost);
    // A negative timestamp pins the signed encoding: -5 has to come out as its 64-bit two's
    // complement, not be clamped or refused.
    EXPECT_EQ(hex::encode(peer_call_payload(id.peer_id(), "GET", "/", -5, {})), kPayloadNeg);
    // Our signature of the vector payload equals Node's (Ed25519 is deterministic).
    EXPECT_EQ(hex::encode(id.sign(p)), kSigGet);
}

// The receiver's clock may differ from the timestamp by up to 300 seconds either way, both ends
// included: with a timestamp of 1700000000, a clock at 1700000300 passes and one at 1700000301
// fails.
TEST(PeerCall, IndependentSignatureAcceptedInsideTheWindowOnly) {
    auto peer = ident().peer_id();
    auto sig = unhex(kSigPost);
    auto body = bytes("hello");
    const std::string path = "/api/blobs/x/pieces";
    for (int64_t d : {-300, -1, 0, 1, 300})
        EXPECT_TRUE(verify_peer_call(peer, "POST", path, kTsPost, body, sig, kTsPost + d)) << d;
    for (int64_t d : {-301, 301, -100000})
        EXPECT_FALSE(verify_peer_call(peer, "POST", path, kTsPost, body, sig, kTsPost + d)) << d;
    EXPECT_TRUE(verify_peer_call(peer, "GET", "/api/blobs", 1, {}, unhex(kSigGet), 1));
}

// Subtracting INT64_MIN from a present-day clock value does not fit in 64 bits, and signed
// overflow is undefined, so the window check must handle such distances. Each signature here is
// genuine, which the second check shows by moving the clock to the timestamp itself; the first
// failure is therefore due to the window alone.
TEST(PeerCall, ExtremeTimestampsFailTheWindowWithoutOverflow) {
    auto id = ident();
    const int64_t now = 1700000000;
    for (int64_t ts : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1}) {
        auto h = peer_call_headers_at(id, "GET", "/p", {}, ts);
        auto sig = unhex(h[2].second);
        EXPECT_FALSE(verify_peer_call(id.peer_id(), "GET", "/p", ts, {}, sig, now)) << ts;
        EXPECT_TRUE(verify_peer_call(id.peer_id(), "GET", "/p", ts, {}, sig, ts)) << ts;
    }
}

TEST(PeerCall, AnyChangedPartFails) {
    auto peer = ident().peer_id();
    auto sig = unhex(kSigPost);
    const std::string path = "/api/blobs/x/pieces";
    auto body = bytes("hello");
    auto now = kTsPost;
    // The method is compared as signed, with its case: "post" is not "POST".
    EXPECT_FALSE(verify_peer_call(peer, "post", path, kTsPost, body, sig, now));
    EXPECT_FALSE(verify_peer_call(peer, "PUT", path, kTsPost, body, sig, now));
    EXPECT_FALSE(verify_peer_call(peer, "POST", "/api/blobs/x/piecez", kTsPost, body, sig, now));
    EXPECT_FALSE(verify_peer_call(peer, "POST", path, kTsPost, bytes("hellO"), sig, now));
    // One second later is still well inside the window, so this fails because the timestamp is
    // part of what was signed.
    EXPECT_FALSE(verify_peer_call(peer, "POST", path, kTsPost + 1, body, sig, now));
    EXPECT_FALSE(verify_peer_call(other_ident().peer_id(), "POST", path, kTsPost, body, sig, now));
    auto wrong = sig;
    // Flips a single bit in a copy; the intact signature is still needed for the cases below.
    wrong[10] ^= 1;
    EXPECT_FALSE(verify_peer_call(peer, "POST", path, kTsPost, body, wrong, now));
    // Malformed inputs are false, not errors.
    std::vector<uint8_t> short_sig(sig.begin(), sig.end() - 1);
    EXPECT_FALSE(verify_peer_call(peer, "POST", path, kTsPost, body, short_sig, now));
    // The id has the right length and can be constructed, so it is verification that has to turn
    // it down.
    PeerId not_a_point(*hex::decode32("0200000000000000000000000000000000000000000000000000000000000000"));
    EXPECT_FALSE(verify_peer_call(not_a_point, "POST", path, kTsPost, body, sig, now));
}

TEST(PeerCall, HeadersRoundTripThroughTheReceiver) {
    auto id = ident();
    auto body = bytes("{\"x\":1}");
    // The headers take their timestamp from the real clock, so it can only be bracketed between a
    // reading before and one after the call.
    auto before = unix_now_secs();
    auto h = peer_call_headers(id, "POST", "/api/models/m/infer", body);
    auto after = unix_now_secs();
    EXPECT_EQ(h[0].first, "X-MF-Peer");
    EXPECT_EQ(h[0].second, id.peer_id().to_string());
    EXPECT_EQ(h[1].first, "X-MF-Timestamp");
    auto ts = std::stoll(h[1].second);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    EXPECT_EQ(h[2].first, "X-MF-Signature");
    EXPECT_EQ(h[2].second.size(), 128u);
    EXPECT_EQ(h[2].second, hex::encode(*hex::decode(h[2].second)));  // lowercase

    // The receiver finds the headers without regard to case, among others.
    std::vector<HeaderPair> received = {{"Host", "x"},
                                        {"x-mf-peer", h[0].second},
                                        {"X-MF-TIMESTAMP", h[1].second},
                                        {"x-Mf-Signature", h[2].second}};
    // The clock is set relative to the timestamp in the headers, not to the real time, so a slow
    // run cannot push the call out of its window. Success yields the caller's id, which the
    // receiver can then use.
    EXPECT_EQ(check_peer_call(received, "POST", "/api/models/m/infer", body, ts + 300), id.peer_id());
    EXPECT_FALSE(check_peer_call(received, "POST", "/api/models/m/infer", body, ts + 301));
    EXPECT_FALSE(check_peer_call(received, "POST", "/api/models/m/infer", bytes("{}"), ts));
    // Dropping the last pair removes the signature, and a call without one is refused even at the
    // exact time.
    EXPECT_FALSE(check_peer_call(std::vector<HeaderPair>(received.begin(), received.end() - 1), "POST",
                                 "/api/models/m/infer", body, ts));
}

TEST(PeerCall, ReadingHeaderValues) {
    auto pid = ident().peer_id().to_string();
    std::string upper_pid = pid;
    for (auto& c : upper_pid) c = static_cast<char>(std::toupper(c));
    std::string sig(kSigGet);
    std::string upper_sig = sig;
    for (auto& c : upper_sig) c = static_cast<char>(std::toupper(c));

    // Hex is read in either case and the number may carry a plus sign, yet the values come back
    // normalised: the signature encodes to lower case again and "+1" is 1.
    auto ok = read_peer_call_headers(upper_pid, "+1", upper_sig);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->peer, ident().peer_id());
    EXPECT_EQ(ok->timestamp, 1);
    EXPECT_EQ(hex::encode(ok->signature), sig);
    EXPECT_EQ(read_peer_call_headers(pid, "-5", sig)->timestamp, -5);
    EXPECT_EQ(read_peer_call_headers(pid, "-9223372036854775808", sig)->timestamp, INT64_MIN);

    // Only an optional single sign followed by decimal digits is a timestamp. 9223372036854775808
    // is one above INT64_MAX and must be refused rather than wrapped.
    for (std::string_view ts : {"", "+", "-", "+-5", " 5", "5 ", "1.0", "0x10", "9223372036854775808", "++1"})
        EXPECT_FALSE(read_peer_call_headers(pid, ts, sig)) << ts;
    // Two digits fewer leave an id of 31 bytes; the next line leaves a signature with an odd
    // number of digits.
    EXPECT_FALSE(read_peer_call_headers(pid.substr(2), "1", sig));
    EXPECT_FALSE(read_peer_call_headers(pid, "1", sig.substr(1)));
    EXPECT_FALSE(read_peer_call_headers(pid, "1", "zz"));
    EXPECT_FALSE(read_peer_call_headers(std::nullopt, "1", sig));
    EXPECT_FALSE(read_peer_call_headers(pid, std::nullopt, sig));
    EXPECT_FALSE(read_peer_call_headers(pid, "1", std::nullopt));
}
