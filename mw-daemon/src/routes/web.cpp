#include "routes/handlers.hpp"
#include "routes/web.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mw_core/crypto.hpp"
#include "http/auth.hpp"
#include "http/origin.hpp"
#include "services/state.hpp"

namespace marrowfen::api {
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

std::string session_cookie(std::string_view api_token) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookieName, session_value(api_token));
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

namespace {

constexpr std::string_view kLoginHelp =
    "<p>The browser interface of this node opens only for the node's own user. On this machine, "
    "as that user, run <code>marrowfen login</code> and open the link it prints; the daemon also "
    "prints one such link when it starts. Each link works once, for 15 minutes.</p>";

Response login_page(unsigned status, std::string_view headline) {
  Response res;
  res.status = status;
  res.body = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>marrowfen: log in</title></head>"
      "<body><h1>{}</h1>{}<p><a href=\"/\">Back to the interface</a></p></body></html>\n",
      headline, kLoginHelp);
  res.header("content-type", "text/html; charset=utf-8");
  res.header("content-security-policy", std::string(kUiContentSecurityPolicy));
  res.header("cache-control", "no-store");
  return res;
}

// GET "/login": with a live code, from this machine, the session cookie and the way back to the
// page; otherwise a page that says how to log in.
Task<Response> serve_login(Request& req, const SharedState& state) {
  std::string code;
  for (std::string_view rest = req.query; !rest.empty();) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with("code=")) code = std::string(pair.substr(5));
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
  }
  // Only a GET spends a code: a HEAD (a link preview, say) leaves it.
  if (code.empty() || req.method != Method::Get) co_return login_page(200, "Log in to this node");
  if (!is_loopback_client(req.client)) co_return login_page(403, "Log in from the node's own machine");
  std::string token;
  {
    auto g = co_await state->write();
    if (!take_login_code(*g, code, std::chrono::steady_clock::now()))
      co_return login_page(403, "This login link is used up or expired");
    token = g->api_token;
  }
  Response res = login_page(303, "Logged in");
  res.header("location", "/");
  res.header("set-cookie", session_cookie(token));
  co_return res;
}

}  // namespace

Task<Response> create_login_link(Request&, const SharedState& state) {
  auto g = co_await state->write();
  const std::string code = mint_login_code(*g, std::chrono::steady_clock::now());
  nlohmann::json j;
  j["path"] = fmt::format("{}?code={}", kLoginPath, code);
  co_return Response::json_text(200, j.dump());
}

Task<Response> get_session(Request& req, const SharedState& state) {
  bool session = false;
  {
    auto g = co_await state->read();
    session = request_has_session(req, g->api_token);
  }
  nlohmann::json j;
  j["session"] = session;
  co_return Response::json_text(200, j.dump());
}

Task<Response> serve_ui(Request& req, const SharedState& state) {
  // Under a name that is not ours the page would run with that name's origin (DNS rebinding):
  // neither the page nor the cookie is given.
  if (!request_host_is_ours(req)) {
    std::vector<std::string> names;
    {
      auto g = co_await state->read();
      names = configured_host_names(g->config);
    }
    if (!request_host_is_ours(req, names)) co_return Response::text(421, "unknown host");
  }
  if (req.path == kLoginPath) co_return co_await serve_login(req, state);
  // The page itself carries no credential: any user of the machine may load it.
  co_return ui_response(req.path);
}

}  // namespace marrowfen::api
