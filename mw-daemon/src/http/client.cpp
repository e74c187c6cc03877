#include "http/client.hpp"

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

asio::awaitable<std::expected<ClientResponse, std::string>> do_get(std::string host, uint16_t port,
                                                                  std::string target) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), tok);
    if (rec) co_return std::unexpected(rec.message());
    beast::tcp_stream stream(ex);
    auto [cec, ep] = co_await stream.async_connect(results, tok);
    if (cec) co_return std::unexpected(cec.message());
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::accept, "*/*");
    auto [wec, wn] = co_await http::async_write(stream, req, tok);
    if (wec) co_return std::unexpected(wec.message());
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    auto [rdec, rn] = co_await http::async_read(stream, buf, parser, tok);
    if (rdec) co_return std::unexpected(rdec.message());
    auto& res = parser.get();
    beast::error_code ignore;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignore);
    co_return ClientResponse{res.result_int(), std::string(res.reason()), std::move(res.body())};
}

}  // namespace

asio::awaitable<std::expected<ClientResponse, std::string>> http_get(std::string host, uint16_t port,
                                                                    std::string target,
                                                                    std::chrono::milliseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto r = co_await (do_get(std::move(host), port, std::move(target)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return std::unexpected(std::string("operation timed out"));
    co_return std::get<0>(std::move(r));
}

}  // namespace marrowfen::api
