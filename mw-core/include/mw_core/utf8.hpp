#pragma once
// UTF-8 checks for text that comes from files, processes and peers.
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

// Full Unicode lower case, the same in every locale (İ becomes i + U+0307, a final Σ becomes ς).
// Invalid sequences are first replaced as `lossy` does.
std::string to_lower(std::string_view s);

}  // namespace mw_core::utf8
