#pragma once
// Turning git's output bytes into text and lines.
#include <string>
#include <string_view>
#include <vector>

namespace mw_transport::text {

// The bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Lines split at "\n", a "\r" before it dropped; a final "\n" starts no further line.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace mw_transport::text
