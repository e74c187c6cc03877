#pragma once
// Private to the API's start-up: the HTTP server object behind start_api.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "mw_daemon/http/router.hpp"

namespace marrowfen::api {

class OneShot;
class HttpServer;

struct ServeOptions {
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
};

std::shared_ptr<HttpServer> make_http_server(boost::asio::io_context& io, Router router, SharedState state,
                                             ServeOptions opts = {});
// Binds 0.0.0.0:port; gives the bound port.
std::expected<uint16_t, std::error_code> bind_http_server(HttpServer& s, uint16_t port);
// Serves until `shutdown` fires (for ever when null), then drains every open connection.
boost::asio::awaitable<void> serve_http_server(std::shared_ptr<HttpServer> s, std::shared_ptr<OneShot> shutdown);

}  // namespace marrowfen::api
