#include "mw_transport/pkt_line.hpp"

#include <charconv>

#include <fmt/core.h>

#include "mw_core/utf8.hpp"

namespace mw_transport::pkt_line {

std::expected<size_t, std::string> payload_length(std::string_view h) {
    if (!mw_core::utf8::is_valid(h)) return std::unexpected(std::string("invalid utf-8 sequence in request header"));
    std::string_view digits = h;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    size_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
    if (ec != std::errc() || p != digits.data() + digits.size())
        return std::unexpected(std::string("invalid digit found in string"));
    if (n < 4 || n > kMaxRequestLine) return std::unexpected(fmt::format("invalid pkt-line length: {}", n));
    return n - 4;
}

std::expected<GitRequest, std::string> parse_request(std::string_view payload) {
    std::string text = mw_core::utf8::lossy(payload);
    auto space = text.find(' ');
    if (space == std::string::npos) return std::unexpected(fmt::format("invalid git request: {}", text));
    std::string_view rest = std::string_view(text).substr(space + 1);
    if (auto nul = rest.find('\0'); nul != std::string_view::npos) rest = rest.substr(0, nul);
    return GitRequest{text.substr(0, space), std::string(rest)};
}

}  // namespace mw_transport::pkt_line
