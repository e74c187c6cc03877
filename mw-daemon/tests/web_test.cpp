#include "routes/web.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using marrowfen::api::ClientAddr;
using marrowfen::api::Response;

std::optional<std::string> header(const Response& res, std::string_view name) {
  for (const auto& h : res.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

const std::string kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

TEST(WebUi, PolicyTextIsTheFixedOne) {
  EXPECT_EQ(marrowfen::api::kUiContentSecurityPolicy, kPolicy);
  EXPECT_EQ(kPolicy.size(), 157u);
}

TEST(WebUi, PathsPickTheFileOrThePage) {
  const auto page = mw_web::Assets::get("index.html")->text();
  const auto script = mw_web::Assets::get("app.js")->text();
  const auto style = mw_web::Assets::get("app.css")->text();
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view type;
  };
  const Case cases[] = {
      {"/", page, "text/html"},
      {"", page, "text/html"},
      {"/index.html", page, "text/html"},
      {"/app.js", script, "text/javascript"},
      {"//app.js", script, "text/javascript"},
      {"/app.css", style, "text/css"},
      {"/static/app.js", page, "text/html"},
      {"/APP.JS", page, "text/html"},
      {"/app%2Ejs", page, "text/html"},
      {"/api/nothing", page, "text/html"},
      {"/api/repos/", page, "text/html"},
      {"/favicon.ico", page, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    Response res = marrowfen::api::ui_response(c.path);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(header(res, "content-type"), std::string(c.type));
    EXPECT_EQ(header(res, "content-security-policy"), kPolicy);
    EXPECT_EQ(header(res, "set-cookie"), std::nullopt);
    EXPECT_EQ(header(res, "cache-control"), std::nullopt);
    EXPECT_EQ(header(res, "etag"), std::nullopt);
    EXPECT_EQ(header(res, "last-modified"), std::nullopt);
  }
}

TEST(WebUi, MissingPageAnswersNotFoundWithoutPolicy) {
  Response res = marrowfen::api::ui_response("/whatever", [](std::string_view) { return std::nullopt; });
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, "Not found");
  EXPECT_EQ(header(res, "content-security-policy"), std::nullopt);
}

TEST(WebUi, ContentTypeFromTheLastComponentsExtension) {
  struct Case {
    std::string_view name, type;
  };
  const Case cases[] = {
      {"index.html", "text/html"}, {"a.htm", "text/html"},     {"x/app.js", "text/javascript"},
      {"s.css", "text/css"},       {"README", "application/octet-stream"},
      {"a.b/c", "application/octet-stream"}, {"f.png.unknown", "application/octet-stream"},
      {"x.\xff", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marrowfen::api::ui_content_type(c.name), c.type) << c.name;
  }
}

TEST(WebUi, LoopbackClients) {
  struct Case {
    ClientAddr client;
    bool loopback;
  };
  const Case cases[] = {
      {{"127.0.0.1", 40000, false}, true},
      {{"127.0.0.2", 40000, false}, true},
      {{"127.255.255.254", 40000, false}, true},
      {{"::1", 40000, true}, true},
      {{"0:0:0:0:0:0:0:1", 40000, true}, true},
      {{"::ffff:127.0.0.1", 40000, true}, false},
      {{"192.168.1.50", 40000, false}, false},
      {{"10.0.0.1", 40000, false}, false},
      {{"128.0.0.1", 40000, false}, false},
      {{"::2", 40000, true}, false},
      {{"fe80::1", 40000, true}, false},
      {{"not an address", 40000, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.ip);
    EXPECT_EQ(marrowfen::api::is_loopback_client(c.client), c.loopback);
  }
}

TEST(WebUi, CookieTextAndRefusedHeaderValues) {
  // The value is HMAC-SHA256 of "marrowfen browser session v1" under the token, computed with
  // Python's hmac module: never the token itself.
  EXPECT_EQ(marrowfen::api::session_cookie("Ab3xYz"),
            std::string("marrowfen_session=7f31984b461e48e5fbc6d20b500f3e66fc2b1eed67431b9aae3d11f3ad5a9700; "
                        "Path=/; HttpOnly; SameSite=Strict"));
  // Whatever the token holds, only hex digits reach the header.
  EXPECT_EQ(marrowfen::api::session_cookie("a\r\nSet-Cookie: x=y"),
            std::string("marrowfen_session=3d86751bc8c65db1d48129f4ad1e3ecf4de641ff49cbe08a5d0d451c850c4762; "
                        "Path=/; HttpOnly; SameSite=Strict"));
}

}  // namespace
