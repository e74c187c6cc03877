#pragma once
// The browser interface on the API port: the router's fallback serves the embedded page,
// script and style sheet; a one-time login link gives a browser on the node's machine its
// session cookie.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mw_daemon/http/router.hpp"
#include "mw_web/assets.hpp"
#include "services/login_codes.hpp"

namespace marrowfen::api {

struct AppState;

inline constexpr std::string_view kUiContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
inline constexpr std::string_view kSessionCookieName = "marrowfen_session";

// MIME type from the extension of the last path component of `name`.
std::string_view ui_content_type(std::string_view name);

// True for 127.0.0.0/8 and exactly ::1; an IPv4 address mapped into IPv6 does not count.
bool is_loopback_client(const ClientAddr& client);

// "marrowfen_session=<session value>; Path=/; HttpOnly; SameSite=Strict" for the daemon run of
// `api_token`: the value is hex, whatever the token holds.
std::string session_cookie(std::string_view api_token);

// GET "/api/session" (no credential needed): {"session": whether the request carries the session}.
Task<Response> get_session(Request& req, const SharedState& state);

// POST "/api/session/login-link" (local credentials): {"path": "/login?code=…"}.
Task<Response> create_login_link(Request& req, const SharedState& state);

using AssetLookup = std::function<std::optional<mw_web::Asset>(std::string_view)>;

// The answer for a request path (raw, without the query), before any cookie.
Response ui_response(std::string_view path, const AssetLookup& lookup = &mw_web::Assets::get);

// The router's fallback for GET and HEAD.
Task<Response> serve_ui(Request& req, const SharedState& state);

}  // namespace marrowfen::api
