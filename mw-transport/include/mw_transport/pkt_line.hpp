#pragma once
// The first pkt-line of a git:// connection: a four-digit hexadecimal length that counts itself,
// then "<service> <path>", optionally followed by "\0host=<host>\0" and further fields.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace mw_transport::pkt_line {

// The longest request line taken, its length header included.
inline constexpr size_t kMaxRequestLine = 4096;

// The number of payload bytes that follow the four-byte length `header` (hexadecimal digits, an
// optional leading "+"). Fails with "invalid utf-8 sequence in request header", "invalid digit
// found in string" or "invalid pkt-line length: {n}" (below 4 or above kMaxRequestLine).
std::expected<size_t, std::string> payload_length(std::string_view header);

struct GitRequest {
    std::string service;  // "git-upload-pack", "git-receive-pack", or whatever the client named
    std::string path;     // the text after the first space, up to the first NUL
};

// The request of a line's payload, read as UTF-8 with invalid sequences replaced. Fails with
// "invalid git request: {text}" when it holds no space.
std::expected<GitRequest, std::string> parse_request(std::string_view payload);

}  // namespace mw_transport::pkt_line
