// Load generator for the API benchmark: C keep-alive connections, connection i bound to its own
// loopback source address, each sending N sequential GETs. Prints requests per second, p50/p99
// latency and the count of answers other than 200.
//   api_load PORT PATH CONNECTIONS REQUESTS_PER_CONNECTION SOURCE_PREFIX(e.g. 127.0.1.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Stats {
    std::vector<double> latencies_us;
    long bad = 0;
};

asio::awaitable<void> client(uint16_t port, std::string path, std::string source, int n, Stats& out) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    sock.open(tcp::v4());
    sock.bind({asio::ip::make_address(source), 0});
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    sock.set_option(tcp::no_delay(true));
    boost::beast::flat_buffer buf;
    http::request<http::empty_body> req{http::verb::get, path, 11};
    req.set(http::field::host, "127.0.0.1");
    out.latencies_us.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        co_await http::async_write(sock, req, asio::use_awaitable);
        http::response<http::string_body> res;
        co_await http::async_read(sock, buf, res, asio::use_awaitable);
        out.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (res.result_int() != 200) ++out.bad;
    }
}

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s PORT PATH CONNECTIONS REQUESTS PREFIX\n", argv[0]);
        return 2;
    }
    uint16_t port = static_cast<uint16_t>(std::stoi(argv[1]));
    std::string path = argv[2];
    int conns = std::stoi(argv[3]), n = std::stoi(argv[4]);
    std::string prefix = argv[5];
    asio::io_context io;
    std::vector<Stats> stats(conns);
    std::atomic<int> failed = 0;
    for (int i = 0; i < conns; ++i)
        asio::co_spawn(io, client(port, path, prefix + std::to_string(i + 1), n, stats[i]),
                       [&](std::exception_ptr e) {
                           if (e) ++failed;
                       });
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < 2; ++t) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    long bad = 0;
    for (auto& s : stats) {
        all.insert(all.end(), s.latencies_us.begin(), s.latencies_us.end());
        bad += s.bad;
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
    std::printf("requests=%zu seconds=%.3f rps=%.0f p50_us=%.0f p99_us=%.0f non200=%ld failed_connections=%d\n",
                all.size(), secs, all.size() / secs, pct(0.50), pct(0.99), bad, failed.load());
    return failed.load() == 0 ? 0 : 1;
}
