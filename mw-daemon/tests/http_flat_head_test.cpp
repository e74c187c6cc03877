// The hand-written head of a plain answer against the head Beast itself writes for it.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

#include "http/flat_head.hpp"

namespace marrowfen::api {
namespace {

namespace http = boost::beast::http;

std::string beast_head(const Response& res, bool keep) {
    http::response<http::string_body> r{static_cast<http::status>(res.status), 11};
    for (const auto& h : res.headers) r.insert(h.name, h.value);
    r.body() = res.body;
    r.keep_alive(keep);
    r.prepare_payload();
    std::ostringstream os;
    os << r.base();
    return os.str();
}

Response answer(unsigned status, std::vector<Header> headers, std::string body) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

TEST(FlatHead, SameBytesAsBeast) {
    const std::vector<Response> cases = {
        Response::json_text(200, R"({"peer_id":"ab","peer_name":null})"),
        Response::text(404, "not found"),
        answer(429, {{"content-type", "text/plain; charset=utf-8"}, {"retry-after", "12"}}, "rate limit exceeded"),
        answer(201, {{"Location", "/api/repos/x"}, {"X-Two", "a"}, {"x-two", "b"}}, ""),
        answer(507, {{"content-type", "text/plain"}}, std::string(70000, 'x')),
        answer(599, {}, "odd status"),
        answer(200, {{"cache-control", "no-store"}, {"empty", ""}}, "ok"),
    };
    for (const auto& res : cases) {
        for (bool keep : {true, false}) {
            std::array<char, 1024> out;
            auto n = flat_head(res, keep, out);
            ASSERT_TRUE(n) << res.status;
            EXPECT_EQ(std::string(out.data(), *n), beast_head(res, keep)) << res.status << " keep " << keep;
        }
    }
}

TEST(FlatHead, LeavesToBeastWhatItHandlesItself) {
    Response streamed = Response::bare(200);
    streamed.stream = []() -> Task<std::optional<std::string>> { co_return std::nullopt; };
    const std::vector<Response> cases = {
        Response::bare(204),
        Response::bare(304),
        Response::bare(101),
        answer(200, {{"Content-Length", "3"}}, "abc"),
        answer(200, {{"transfer-encoding", "chunked"}}, ""),
        answer(200, {{"connection", "upgrade"}}, ""),
        answer(200, {{"x-pad", " trimmed by Beast"}}, ""),
        answer(200, {{"x-pad", "trimmed by Beast\t"}}, ""),
        answer(200, {{"x-bad", "one\r\nx-injected: two"}}, ""),
        answer(200, {{"", "nameless"}}, ""),
        answer(200, {{"x-long", std::string(5000, 'v')}}, ""),
        streamed,
    };
    for (const auto& res : cases) {
        std::array<char, 1024> out;
        EXPECT_FALSE(flat_head(res, true, out)) << res.status << " " << (res.headers.empty() ? "" : res.headers[0].name);
    }
    // A head that does not fit the room given is not cut short.
    std::array<char, 40> small;
    EXPECT_FALSE(flat_head(Response::json_text(200, "{}"), true, small));
}

}  // namespace
}  // namespace marrowfen::api
