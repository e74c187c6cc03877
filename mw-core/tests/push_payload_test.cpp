#include "mw_core/push_payload.hpp"

#include <gtest/gtest.h>

#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"

using mw_core::hex::encode;
using mw_core::protocol::push_signable_payload;

namespace {
std::span<const uint8_t> bytes(std::string_view s) { return mw_core::crypto::as_bytes(s); }
}  // namespace

// Digests from Node's crypto over the documented layout.
TEST(PushPayload, IndependentVectors) {
    EXPECT_EQ(encode(push_signable_payload("", "", {})), "bb5575c681e0fd40a1273905dfadb45d70f457c5ef240f4370a311be22401bc6");
    EXPECT_EQ(encode(push_signable_payload("site", "W10=", bytes("bundle bytes"))),
              "c91ef775137e6b1ea18cc139bf1c7f11bc50032237ec7c4d3b60c7a4472f82fc");
    // Moving a character across the separator changes the digest.
    EXPECT_EQ(encode(push_signable_payload("sit", "eW10=", bytes("bundle bytes"))),
              "153a474102d7fc736f593ed033613d17358c64e4133c3de696315aab033b1cf1");
    EXPECT_EQ(push_signable_payload("site", "W10=", bytes("bundle bytes")),
              mw_core::protocol::push_signable_payload_from_digest("site", "W10=", mw_core::crypto::sha256(bytes("bundle bytes"))));
}
