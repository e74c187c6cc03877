// The API's rate limiter under concurrent requests from many addresses, beside the same table
// behind one process-wide mutex (the limiter's former shape) and an unlocked map per thread (no
// sharing at all, the ceiling). Prints million checks per second for 1, 4 and 8 threads: the
// median of 7 rounds that take turns, since the machine may be shared.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/ratelimit.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using marrowfen::ratelimit::Window;

// One table, one mutex: what every request used to pass through.
struct OneMutex {
    std::mutex m;
    std::unordered_map<std::string, std::array<Window, 2>> table;
    bool check(const std::string& ip, bool w, Clock::time_point now) {
        std::lock_guard g(m);
        auto& e = table.try_emplace(ip, std::array<Window, 2>{Window{now, 0}, Window{now, 0}}).first->second;
        auto& win = e[w];
        if (now - win.start >= std::chrono::seconds(60)) win = {now, 0};
        if (win.count < (w ? 60u : 600u)) return ++win.count, false;
        return true;
    }
};

template <class F>
double run(int threads, const std::vector<std::string>& ips, F&& one) {
    constexpr int kPer = 200000;
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Each thread serves its own clients, as each connection has its own address.
            const size_t per = ips.size() / static_cast<size_t>(threads), base = per * static_cast<size_t>(t);
            for (int i = 0; i < kPer; ++i) one(t, ips[base + static_cast<size_t>(i) % per]);
        });
    auto t0 = Clock::now();
    go = true;
    for (auto& th : ts) th.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return threads * static_cast<double>(kPer) / secs / 1e6;
}

}  // namespace

int main() {
    std::vector<std::string> ips;
    for (int i = 0; i < 256; ++i) ips.push_back("127.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
    std::printf("threads  sharded(Mchk/s)  one-mutex(Mchk/s)  unlocked-per-thread(Mchk/s)\n");
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (int threads : {1, 4, 8}) {
        marrowfen::ratelimit::RateLimiter sharded(std::chrono::seconds(60));
        OneMutex single;
        std::vector<std::unordered_map<std::string, std::array<Window, 2>>> own(static_cast<size_t>(threads));
        std::vector<double> a, b, c;
        for (int round = 0; round < 7; ++round) {
            a.push_back(run(threads, ips, [&](int, const std::string& ip) { sharded.check(ip, false); }));
            b.push_back(run(threads, ips, [&](int, const std::string& ip) { single.check(ip, false, Clock::now()); }));
            c.push_back(run(threads, ips, [&](int t, const std::string& ip) {
                auto now = Clock::now();
                auto& w = own[static_cast<size_t>(t)]
                              .try_emplace(ip, std::array<Window, 2>{Window{now, 0}, Window{now, 0}})
                              .first->second[0];
                if (w.count < 600) ++w.count;
            }));
        }
        std::printf("%7d  %15.1f  %17.1f  %27.1f\n", threads, median(a), median(b), median(c));
    }
}
