#include "marrowfen/http/auth.hpp"

#include <string>

namespace marrowfen::api {

namespace {

bool visible_ascii_or_tab(std::string_view v) {
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    }
    return true;
}

// Same length and bytes, without an early exit on the first difference.
bool token_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view presented_bearer(const Request& req) {
    auto v = req.header("authorization");
    if (!v || !visible_ascii_or_tab(*v) || !v->starts_with("Bearer ")) return {};
    return v->substr(7);
}

bool request_has_session(const Request& req, std::string_view api_token) {
    if (api_token.empty()) return false;
    for (auto value : req.header_values("cookie")) {
        if (!visible_ascii_or_tab(value)) continue;
        while (true) {
            auto semi = value.find(';');
            auto piece = trim_ws(value.substr(0, semi));
            auto eq = piece.find('=');
            if (eq != std::string_view::npos && piece.substr(0, eq) == "marrowfen_session" &&
                token_equals(piece.substr(eq + 1), api_token))
                return true;
            if (semi == std::string_view::npos) break;
            value.remove_prefix(semi + 1);
        }
    }
    return false;
}

std::expected<void, unsigned> check_auth(const Request& req, std::string_view api_token,
                                         std::optional<std::string_view> cluster_token) {
    auto presented = presented_bearer(req);
    if (!presented.empty() && token_equals(presented, api_token)) return {};
    if (request_has_session(req, api_token)) return {};
    if (cluster_token && !cluster_token->empty() && !presented.empty() && token_equals(presented, *cluster_token))
        return {};
    return std::unexpected(401u);
}

}  // namespace marrowfen::api
