#pragma once
// A small HTTP/1.1 client for calls between daemons (plain HTTP, no proxy).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace marrowfen::api {

struct ClientResponse {
    unsigned status = 0;
    std::string reason;
    std::string body;
};

// GET http://{host}:{port}{target}; `timeout` covers resolving, connecting, sending and reading
// the whole answer. The error is the failure's text.
boost::asio::awaitable<std::expected<ClientResponse, std::string>> http_get(std::string host, uint16_t port,
                                                                           std::string target,
                                                                           std::chrono::milliseconds timeout);

// A GET with extra headers whose 2xx body is handed over chunk by chunk as it arrives, never held
// whole. A declared length above `max_body` is refused before the body is read ("too large: {n}");
// `on_body` returning false stops the read (the error is then "stopped"). Other statuses come
// back with their (capped) body. `timeout` covers the whole exchange.
struct StreamedGet {
    std::vector<std::pair<std::string, std::string>> headers;
    uint64_t max_body = 16 * 1024 * 1024;
    std::function<bool(std::span<const uint8_t>)> on_body;
};
boost::asio::awaitable<std::expected<ClientResponse, std::string>> http_get_streamed(
    std::string host, uint16_t port, std::string target, std::shared_ptr<StreamedGet> how,
    std::chrono::milliseconds timeout);

// "http://{host}:{port}" with an IPv6 host in brackets.
std::string http_base(const std::string& host, uint16_t port);

}  // namespace marrowfen::api
