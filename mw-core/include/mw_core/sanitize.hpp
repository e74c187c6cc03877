#pragma once
#include <string>
#include <string_view>

namespace mw_core::sanitize {

// Replaces every C0 control (U+0000..U+001F), DEL and every C1 control (U+0080..U+009F) with "?",
// one per character, so outside text cannot forge log lines or drive a terminal.
// Bytes that are not valid UTF-8 are replaced too, each by "?".
std::string sanitize_log(std::string_view text);

}  // namespace mw_core::sanitize

namespace mw_core {
using sanitize::sanitize_log;
}
