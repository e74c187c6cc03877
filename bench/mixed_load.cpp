// Load generator for the mixed browsing bench, two modes:
//   mixed_load http PORT CONNECTIONS SECONDS MAX_PER_CONNECTION SOURCE_PREFIX DUMP_DIR PATH...
//     C keep-alive connections, connection i from its own loopback address (SOURCE_PREFIX + i+1),
//     each sending GETs of the paths in turn (connection i starting at path i) until SECONDS pass
//     or it has sent MAX_PER_CONNECTION. The first 200 answer of each path is written to
//     DUMP_DIR/<index> ("-" writes none).
//   mixed_load git REPO CPU WORKERS SECONDS MAX_PER_WORKER READ...
//     W threads, each running the reads in turn as git commands in REPO on CPU (fork, affinity,
//     exec); a read is "-" (no command at all), or commands separated by ";" whose words are
//     separated by ","; a word "@" is the commit id the read's first command printed.
// Both print requests per second, p50/p99 latency and the count of failures.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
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

void report(std::vector<Stats>& stats, double secs, int failed) {
    std::vector<double> all;
    long bad = 0;
    for (auto& s : stats) {
        all.insert(all.end(), s.latencies_us.begin(), s.latencies_us.end());
        bad += s.bad;
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
    std::printf("requests=%zu seconds=%.3f rps=%.0f p50_us=%.0f p99_us=%.0f bad=%ld failed=%d\n", all.size(), secs,
                all.size() / secs, pct(0.50), pct(0.99), bad, failed);
}

struct Dumps {
    std::string dir;
    std::vector<std::atomic<bool>> done;
    explicit Dumps(std::string d, size_t n) : dir(std::move(d)), done(n) {}
    void offer(size_t i, const std::string& body) {
        if (dir == "-" || done[i].exchange(true)) return;
        std::ofstream(dir + "/" + std::to_string(i), std::ios::binary) << body;
    }
};

asio::awaitable<void> client(uint16_t port, const std::vector<std::string>& paths, size_t first, std::string source,
                             Clock::time_point end, int max, Stats& out, Dumps& dumps) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    sock.open(tcp::v4());
    sock.bind({asio::ip::make_address(source), 0});
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    sock.set_option(tcp::no_delay(true));
    boost::beast::flat_buffer buf;
    for (int i = 0; i < max && Clock::now() < end; ++i) {
        size_t which = (first + static_cast<size_t>(i)) % paths.size();
        http::request<http::empty_body> req{http::verb::get, paths[which], 11};
        req.set(http::field::host, "127.0.0.1");
        auto t0 = Clock::now();
        co_await http::async_write(sock, req, asio::use_awaitable);
        http::response<http::string_body> res;
        co_await http::async_read(sock, buf, res, asio::use_awaitable);
        out.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (res.result_int() != 200)
            ++out.bad;
        else
            dumps.offer(which, res.body());
    }
}

int http_mode(int argc, char** argv) {
    if (argc < 9) return 2;
    uint16_t port = static_cast<uint16_t>(std::stoi(argv[2]));
    int conns = std::stoi(argv[3]);
    double seconds = std::stod(argv[4]);
    int max = std::stoi(argv[5]);
    std::string prefix = argv[6];
    std::vector<std::string> paths(argv + 8, argv + argc);
    Dumps dumps(argv[7], paths.size());
    asio::io_context io;
    std::vector<Stats> stats(conns);
    int failed = 0;
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < conns; ++i)
        asio::co_spawn(io, client(port, paths, static_cast<size_t>(i), prefix + std::to_string(i + 1), end, max, stats[i], dumps),
                       [&](std::exception_ptr e) {
                           if (e) ++failed;
                       });
    io.run();
    report(stats, std::chrono::duration<double>(Clock::now() - t0).count(), failed);
    return failed == 0 ? 0 : 1;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// Runs one git command on `cpu`; its standard output, or nothing when it failed.
std::optional<std::string> run_git(const std::string& repo, int cpu, std::vector<std::string> words) {
    std::vector<std::string> full = {"git", "-C", repo};
    full.insert(full.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : full) argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        dup2(fds[1], 1);
        execv("/usr/bin/git", argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char chunk[65536];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return std::nullopt;
    return out;
}

int git_mode(int argc, char** argv) {
    if (argc < 8) return 2;
    std::string repo = argv[2];
    int cpu = std::stoi(argv[3]);
    int workers = std::stoi(argv[4]);
    double seconds = std::stod(argv[5]);
    int max = std::stoi(argv[6]);
    std::vector<std::vector<std::vector<std::string>>> reads;  // read -> commands -> words
    for (int i = 7; i < argc; ++i) {
        std::vector<std::vector<std::string>> cmds;
        if (std::string(argv[i]) != "-")
            for (auto& c : split(argv[i], ';')) cmds.push_back(split(c, ','));
        reads.push_back(std::move(cmds));
    }
    std::vector<Stats> stats(workers);
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < max && Clock::now() < end; ++i) {
                const auto& cmds = reads[(static_cast<size_t>(w) + static_cast<size_t>(i)) % reads.size()];
                auto s = Clock::now();
                bool ok = true;
                std::string commit;
                for (size_t c = 0; c < cmds.size() && ok; ++c) {
                    auto words = cmds[c];
                    for (auto& word : words)
                        if (word == "@") word = commit;
                    auto out = run_git(repo, cpu, std::move(words));
                    ok = out.has_value();
                    if (ok && c == 0) commit = out->substr(0, out->find('\n'));
                }
                stats[w].latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                if (!ok) ++stats[w].bad;
            }
        });
    for (auto& t : threads) t.join();
    report(stats, std::chrono::duration<double>(Clock::now() - t0).count(), 0);
    return 0;
}

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    int rc = mode == "http" ? http_mode(argc, argv) : mode == "git" ? git_mode(argc, argv) : 2;
    if (rc == 2)
        std::fprintf(stderr,
                     "usage: %s http PORT CONNECTIONS SECONDS MAX PREFIX DUMP_DIR PATH...\n"
                     "       %s git REPO CPU WORKERS SECONDS MAX READ...\n",
                     argv[0], argv[0]);
    return rc;
}
