/*
 * Makes plain HTTP GET requests as coroutines, each on a connection of its own, and races the
 * whole exchange against one timer. Both public requests share one step that resolves, connects
 * and sends; they part in how they read the answer, one buffering it whole, the other taking it in
 * pieces that can go to a callback. Network failures and time-outs come back as text, while an
 * answer with an error status counts as a response.
 */
#include "http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace marrowfen::api {

std::string http_base(const std::string& host, uint16_t port) {
    bool bracket = host.find(':') != std::string::npos && !host.starts_with('[');
    return "http://" + (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

namespace {

// Resolves, connects and sends a GET with `headers`; the open stream or the failure's text.
asio::awaitable<std::expected<std::unique_ptr<beast::tcp_stream>, std::string>> send_get(
    const std::string& host, uint16_t port, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    // With as_tuple each step returns its error code instead of throwing, so it can be passed on
    // as text.
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), tok);
    if (rec) co_return std::unexpected(rec.message());
    auto stream = std::make_unique<beast::tcp_stream>(ex);
    auto [cec, ep] = co_await stream->async_connect(results, tok);
    if (cec) co_return std::unexpected(cec.message());
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::accept, "*/*");
    // Set last, and set() replaces a field of the same name, so a caller's header overrides the
    // host and accept values above.
    for (const auto& [k, v] : headers) req.set(k, v);
    auto [wec, wn] = co_await http::async_write(*stream, req, tok);
    if (wec) co_return std::unexpected(wec.message());
    co_return std::move(stream);
}

asio::awaitable<std::expected<ClientResponse, std::string>> do_get(std::string host, uint16_t port,
                                                                  std::string target) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    const std::vector<std::pair<std::string, std::string>> no_headers;  // named: see GCC 12 and co_await
    // send_get takes references; they stay valid because the strings live in this coroutine's
    // frame while it waits.
    auto sent = co_await send_get(host, port, target, no_headers);
    if (!sent) co_return std::unexpected(sent.error());
    auto& stream = **sent;
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // A body over 16 MiB makes the read fail, so the caller gets an error and not a shortened
    // body.
    parser.body_limit(16 * 1024 * 1024);
    auto [rdec, rn] = co_await http::async_read(stream, buf, parser, tok);
    if (rdec) co_return std::unexpected(rdec.message());
    auto& res = parser.get();
    beast::error_code ignore;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignore);
    co_return ClientResponse{res.result_int(), std::string(res.reason()), std::move(res.body())};
}

asio::awaitable<std::expected<ClientResponse, std::string>> do_streamed(std::string host, uint16_t port,
                                                                       std::string target,
                                                                       std::shared_ptr<StreamedGet> how) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto sent = co_await send_get(host, port, target, how->headers);
    if (!sent) co_return std::unexpected(sent.error());
    auto& stream = **sent;
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    // The parser's own limit is lifted; max_body is enforced below instead.
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, tok);
    if (hec) co_return std::unexpected(hec.message());
    ClientResponse out{parser.get().result_int(), std::string(parser.get().reason()), {}};
    bool ok = out.status >= 200 && out.status <= 299;
    // Refuses a declared oversize before reading the body. Error answers skip this check but still
    // meet the running total.
    if (ok && parser.content_length() && *parser.content_length() > how->max_body)
        co_return std::unexpected("too large: " + std::to_string(*parser.content_length()));
    std::vector<uint8_t> chunk(64 * 1024);
    uint64_t total = 0;
    while (!parser.is_done()) {
        // The parser advances these two fields as it writes, so they are reset to the full chunk
        // every round.
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [rdec, rn] = co_await http::async_read(stream, buf, parser, tok);
        // need_buffer only means the chunk is full and the loop should go on.
        if (rdec && rdec != http::error::need_buffer) co_return std::unexpected(rdec.message());
        // size now holds the unused room: 65436 left of 65536 means 100 bytes arrived.
        size_t got = chunk.size() - parser.get().body().size;
        total += got;
        // Checked before delivery, so on_body never sees bytes past the limit, though it may
        // already have taken earlier chunks when the request fails.
        if (total > how->max_body) co_return std::unexpected("too large: more than " + std::to_string(how->max_body));
        if (ok && how->on_body) {
            // The span is valid only during the call, since the chunk is reused. Returning false
            // abandons the download.
            if (got && !how->on_body(std::span<const uint8_t>(chunk.data(), got)))
                co_return std::unexpected(std::string("stopped"));
        } else {
            // Error bodies land here even when a callback is set, so it receives only successful
            // content.
            out.body.append(reinterpret_cast<const char*>(chunk.data()), got);
        }
    }
    beast::error_code ignore;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignore);
    co_return out;
}

}  // namespace

asio::awaitable<std::expected<ClientResponse, std::string>> http_get_streamed(std::string host, uint16_t port,
                                                                             std::string target,
                                                                             std::shared_ptr<StreamedGet> how,
                                                                             std::chrono::milliseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // The first to finish cancels the other. A failed exchange returns a value rather than
    // throwing, so it ends the race at once instead of waiting for the timer.
    auto r = co_await (do_streamed(std::move(host), port, std::move(target), std::move(how)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return std::unexpected(std::string("operation timed out"));
    co_return std::get<0>(std::move(r));
}

asio::awaitable<std::expected<ClientResponse, std::string>> http_get(std::string host, uint16_t port,
                                                                    std::string target,
                                                                    std::chrono::milliseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto r = co_await (do_get(std::move(host), port, std::move(target)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer won; the limit covers resolving and connecting as well as reading.
    if (r.index() == 1) co_return std::unexpected(std::string("operation timed out"));
    co_return std::get<0>(std::move(r));
}

}  // namespace marrowfen::api
