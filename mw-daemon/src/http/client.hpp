#pragma once
// A small HTTP/1.1 client for calls between daemons (plain HTTP, no proxy).
#include <chrono>
#include <cstdint>
#include <expected>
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

// "http://{host}:{port}" with an IPv6 host in brackets.
std::string http_base(const std::string& host, uint16_t port);

}  // namespace marrowfen::api
