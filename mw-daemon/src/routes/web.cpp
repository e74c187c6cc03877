#include "mw_daemon/routes/handlers.hpp"
#include "mw_daemon/routes/web.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "mw_daemon/http/origin.hpp"
#include "mw_daemon/services/state.hpp"

namespace marrowfen::api {
namespace {

bool visible_ascii_text(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// A header value may hold tab, space and visible bytes (obs-text included), never CR, LF or
// other controls.
bool valid_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string_view ui_content_type(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(last.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  return "application/octet-stream";
}

bool is_loopback_client(const ClientAddr& client) {
  if (!client.v6) {
    in_addr a{};
    if (inet_pton(AF_INET, client.ip.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, client.ip.c_str(), &a) != 1) return false;
  return std::memcmp(&a, &in6addr_loopback, sizeof a) == 0;
}

std::optional<std::string> session_cookie(std::string_view api_token) {
  std::string cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookieName, api_token);
  if (!valid_header_value(cookie)) return std::nullopt;
  return cookie;
}

Response ui_response(std::string_view path, const AssetLookup& lookup) {
  std::string_view name = path;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) name = "index.html";

  std::optional<mw_web::Asset> asset = lookup(name);
  std::string_view content_type;
  if (asset) {
    content_type = ui_content_type(name);
  } else {
    // Every other path gets the page, so that deep links still open the interface.
    asset = lookup("index.html");
    if (!asset) return Response::text(404, "Not found");
    content_type = "text/html";
  }

  Response res;
  res.status = 200;
  res.body.assign(asset->text());
  res.header("content-type", std::string(content_type));
  res.header("content-security-policy", std::string(kUiContentSecurityPolicy));
  return res;
}

bool wants_session_cookie(const Response& res, const ClientAddr& client) {
  for (const Header& h : res.headers) {
    if (h.name == "content-type") {
      return visible_ascii_text(h.value) && std::string_view(h.value).starts_with("text/html") &&
             is_loopback_client(client);
    }
  }
  return false;
}

Task<Response> serve_ui(Request& req, const SharedState& state) {
  // Under a name that is not ours the page would run with that name's origin (DNS rebinding):
  // neither the page nor the cookie is given.
  if (!request_host_is_ours(req)) co_return Response::text(421, "unknown host");
  Response res = ui_response(req.path);
  if (wants_session_cookie(res, req.client)) {
    std::string token;
    {
      auto guard = co_await state->read();
      token = guard->api_token;
    }
    if (auto cookie = session_cookie(token)) res.header("set-cookie", std::move(*cookie));
  }
  co_return res;
}

}  // namespace marrowfen::api
