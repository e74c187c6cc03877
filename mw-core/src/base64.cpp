#include "mw_core/base64.hpp"

#include <sodium.h>

#include "mw_core/crypto.hpp"

namespace mw_core::base64 {

namespace {
int variant(Alphabet a) {
    return a == Alphabet::Standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}
}  // namespace

std::string encode(std::span<const uint8_t> bytes, Alphabet alphabet) {
    const int v = variant(alphabet);
    std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string encode(std::string_view text, Alphabet alphabet) { return encode(crypto::as_bytes(text), alphabet); }

std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text, Alphabet alphabet) {
    std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant(alphabet)) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("invalid base64"));
    out.resize(len);
    // Refuse non-canonical trailing bits, so one value has one text.
    if (encode(out, alphabet) != text) return std::unexpected(std::string("invalid base64"));
    return out;
}

}  // namespace mw_core::base64
