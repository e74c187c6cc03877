#pragma once
// UTF-8 checks for text that comes from files, processes and peers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mw_core::utf8 {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view s);

// Invalid sequences replaced by U+FFFD, one per bad byte.
std::string lossy(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that does not end inside a multi-byte
// sequence (bytes that are not UTF-8 count one by one).
std::string cut(std::string_view s, size_t max_bytes);

// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart: a truncated character
// becomes one U+FFFD, as the UTF-8 decoders of Python and Rust replace it.
std::string decode_lossy(std::string_view bytes);

// The first flaw of `bytes` as a streaming decoder sees it: the first `valid_up_to` bytes are
// whole characters; then `error_len` bytes form one maximal invalid subpart, or, when
// `error_len` is 0, the rest is the start of a character cut off by the end of the input
// (at most 3 bytes) that more input may still complete. None when all of `bytes` is valid.
struct Flaw {
    std::size_t valid_up_to = 0;
    std::size_t error_len = 0;
};
std::optional<Flaw> first_flaw(std::string_view bytes);

// Full Unicode lower case, the same in every locale (İ becomes i + U+0307, a final Σ becomes ς).
// Invalid sequences are first replaced as `lossy` does.
std::string to_lower(std::string_view s);

}  // namespace mw_core::utf8
