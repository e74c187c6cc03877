#pragma once
// The browser interface on the API port: the router's fallback serves the embedded page,
// script and style sheet, and hands loopback browsers the session cookie.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mw_daemon/http/router.hpp"
#include "mw_web/assets.hpp"

namespace marrowfen::api {

inline constexpr std::string_view kUiContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
inline constexpr std::string_view kSessionCookieName = "marrowfen_session";

// MIME type from the extension of the last path component of `name`.
std::string_view ui_content_type(std::string_view name);

// True for 127.0.0.0/8 and exactly ::1; an IPv4 address mapped into IPv6 does not count.
bool is_loopback_client(const ClientAddr& client);

// "marrowfen_session=<token>; Path=/; HttpOnly; SameSite=Strict", or nothing when the text
// would not be a valid header value.
std::optional<std::string> session_cookie(std::string_view api_token);

using AssetLookup = std::function<std::optional<mw_web::Asset>(std::string_view)>;

// The answer for a request path (raw, without the query), before any cookie.
Response ui_response(std::string_view path, const AssetLookup& lookup = &mw_web::Assets::get);

// True when the answer is an HTML page going to a loopback client: only those carry the cookie.
bool wants_session_cookie(const Response& res, const ClientAddr& client);

// The router's fallback for GET and HEAD.
Task<Response> serve_ui(Request& req, const SharedState& state);

}  // namespace marrowfen::api
