#pragma once
// Private to the API's start-up: the HTTP server object behind start_api.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "mw_daemon/http/router.hpp"

namespace marrowfen::api {

class OneShot;
class HttpServer;

struct ServeOptions {
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
    // A request head must be complete this long after the connection was accepted, or after its
    // first byte on a kept connection.
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
    // Open connections at which the ones idle longest are closed for new ones; 0: from the
    // descriptor limit (default_connection_cap).
    std::size_t max_connections = 0;
    // Threads of their own that run the connections (see http/workers.hpp); 0: on the given io_context.
    unsigned workers = 0;
    // Names besides the loopback ones and the arrival address that a browser's page may use as
    // its origin (configured_host_names).
    std::vector<std::string> host_names;
};

// The CPUs this process may run on.
unsigned usable_cpus();

// Half of the process's descriptors less a reserve, within [16, 16384].
std::size_t default_connection_cap();

std::shared_ptr<HttpServer> make_http_server(boost::asio::io_context& io, Router router, SharedState state,
                                             ServeOptions opts = {});
// Binds 0.0.0.0:port; gives the bound port.
std::expected<uint16_t, std::error_code> bind_http_server(HttpServer& s, uint16_t port);
// Serves until `shutdown` fires (for ever when null), then drains every open connection.
boost::asio::awaitable<void> serve_http_server(std::shared_ptr<HttpServer> s, std::shared_ptr<OneShot> shutdown);

}  // namespace marrowfen::api
