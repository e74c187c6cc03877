#pragma once
// Standard input read line by line on an Asio executor, for the line-driven test peers.
#include <unistd.h>

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mw_test {

class StdinLines {
public:
    explicit StdinLines(boost::asio::any_io_executor ex) : input_(std::move(ex), ::dup(STDIN_FILENO)) {}

    // The next line without its line end; nothing once input has ended.
    boost::asio::awaitable<std::optional<std::string>> next() {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        size_t n = co_await asio::async_read_until(input_, buf_, '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        std::string line(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + static_cast<long>(n));
        buf_.consume(n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        co_return line;
    }

private:
    boost::asio::posix::stream_descriptor input_;
    boost::asio::streambuf buf_;
};

}  // namespace mw_test
