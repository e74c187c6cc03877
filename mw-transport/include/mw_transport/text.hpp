#pragma once
// Turning git's output bytes into text and lines.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw_transport::text {

// The code points of valid UTF-8 text with the byte offset where each starts; nothing when the
// text is not valid UTF-8.
struct CodePoint {
    char32_t cp;
    size_t offset;
    size_t len;
};
std::optional<std::vector<CodePoint>> code_points(std::string_view bytes);

// Unicode White_Space.
bool is_white_space(char32_t cp);
// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t cp);
// The text without white space at either end (a view into `s`); invalid UTF-8 is kept as is.
std::string_view trim(std::string_view s);

// Lines split at "\n", a "\r" before it dropped; a final "\n" starts no further line.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace mw_transport::text
