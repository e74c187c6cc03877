#pragma once
// multistream-select 1.0: every message is an unsigned-varint length, the text, and "\n".
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detail/duplex.hpp"

namespace mw_p2p::multistream {

namespace asio = boost::asio;

inline constexpr std::string_view header = "/multistream/1.0.0";
inline constexpr size_t max_message = 1024;

// Appends one framed message (adds the "\n").
void append_message(std::vector<uint8_t>& out, std::string_view text);

// Parses one message from the front of `in`: its text without "\n" and the bytes it took.
// NeedMore when incomplete; Invalid for a length over `max_message`, an empty message or one
// without its "\n".
struct Parsed {
    std::string text;
    size_t consumed;
};
enum class ParseStatus { Ok, NeedMore, Invalid };
ParseStatus parse_message(std::span<const uint8_t> in, Parsed& out);

asio::awaitable<Result<std::string>> read_message(detail::Duplex& io);

// Dialer: sends the header and the one proposal together, then reads the answers. Unsupported
// when the listener answers "na".
asio::awaitable<Result<void>> select_dialer(detail::Duplex& io, std::string_view protocol);

// Listener: answers the header, then each proposal until one is in `supported` (gives it).
asio::awaitable<Result<std::string>> select_listener(detail::Duplex& io, const std::vector<std::string>& supported);

}  // namespace mw_p2p::multistream
