// The head of a request as the API server reads it: Beast's parser under the server's header
// limit, then what the server takes from it (method, target split into path and query, headers,
// the transfer coding check). The headers it gives come back in an answer whose head is written
// by hand (flat_head), and those bytes must be exactly what Beast's serializer writes for it.
// Input: the bytes a client sends.
#include <cstdlib>
#include <string>
#include <string_view>

// GCC 12 takes the parser's empty boost::optional for an uninitialised one once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/buffers_range.hpp>
#pragma GCC diagnostic pop

#include "http/flat_head.hpp"
#include "http/request_head.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace marrowfen::api;

constexpr size_t kHeaderLimit = 64 * 1024;  // the server's

// The head Beast writes for the answer, as the server builds it when it does not write the head
// itself.
std::string beast_head(const Response& res, bool keep) {
    http::response<http::string_body> r{static_cast<http::status>(res.status), 11};
    for (const auto& h : res.headers) r.insert(h.name, h.value);
    r.body() = res.body;
    r.keep_alive(keep);
    r.prepare_payload();
    http::response_serializer<http::string_body> sr{r};
    sr.split(true);
    std::string out;
    beast::error_code ec;
    while (!sr.is_header_done()) {
        sr.next(ec, [&](beast::error_code&, const auto& buffers) {
            size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            sr.consume(n);
        });
        if (ec) std::abort();
    }
    return out;
}

void check_answer(const Response& res, bool keep) {
    char bytes[1024];
    auto n = flat_head(res, keep, bytes);
    if (!n) return;
    if (std::string_view(bytes, *n) != beast_head(res, keep)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    head.body_limit(boost::none);
    beast::error_code ec;
    // Offered as a socket's reads would fill the buffer: a growing prefix, from where the parser
    // stopped (it takes nothing of a line it could not finish).
    size_t at = 0;
    size_t avail = std::min<size_t>(size, 1 + (size > 0 ? data[0] % 64 : 0) * 16);
    while (!head.is_header_done()) {
        at += head.put(boost::asio::buffer(data + at, avail - at), ec);
        if (ec == http::error::need_more) ec = {};
        if (ec) return 0;
        if (head.is_header_done()) break;
        if (avail == size) return 0;
        avail = std::min<size_t>(size, avail * 2 + 64);
    }
    if (ec || !head.is_header_done()) return 0;

    Request req = request_of(head);
    (void)unsupported_transfer_encoding(head);
    (void)req.header("expect");
    (void)req.header_values("x-mf-peer");
    (void)method_name(req.method);

    // An answer carrying what the client sent: its headers, its target as a value and a body.
    Response res;
    res.status = 200 + static_cast<unsigned>(size % 400);
    for (const auto& hd : req.headers) res.header(hd.name, hd.value);
    res.header("x-target", req.target);
    res.body = req.query;
    const bool keep = head.get().keep_alive();
    check_answer(res, keep);
    check_answer(res, !keep);
    return 0;
}
