#pragma once
#include <string>
#include <string_view>

namespace mw_core::sanitize {

// Replaces every C0 control (U+0000..U+001F), DEL and every C1 control (U+0080..U+009F) with "?",
// one per character, so outside text cannot forge log lines or drive a terminal.
// Bytes that are not valid UTF-8 are replaced too, each by "?".
std::string sanitize_log(std::string_view text);

// Longest outside text a log line carries.
inline constexpr size_t kLogExcerptBytes = 512;

// sanitize_log of at most the first `max_bytes` of `text`; a longer text ends in
// "... ({n} bytes)" with its whole length, so a body of megabytes costs one short line.
std::string log_excerpt(std::string_view text, size_t max_bytes = kLogExcerptBytes);

}  // namespace mw_core::sanitize

namespace mw_core {
using sanitize::log_excerpt;
using sanitize::sanitize_log;
}
