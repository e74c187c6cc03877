#pragma once
// Per-client-address request counting in fixed windows: one window for reads (GET, HEAD) and one
// for everything else.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace marrowfen::ratelimit {

struct Window {
    std::chrono::steady_clock::time_point start;
    uint32_t count = 0;
};

struct Verdict {
    bool limited = false;
    uint64_t retry_after = 0;  // whole seconds, at least 1; meaningful only when limited
};

class RateLimiter {
public:
    static constexpr uint32_t kReadLimit = 600;
    static constexpr uint32_t kWriteLimit = 60;
    static constexpr size_t kMaxEntries = 4096;

    explicit RateLimiter(std::chrono::steady_clock::duration window) : window_(window) {}

    // Counts one request of `ip` (its textual address) unless it is over the limit.
    Verdict check(const std::string& ip, bool is_write);
    Verdict check(const std::string& ip, bool is_write, std::chrono::steady_clock::time_point now);

    size_t size() const;

private:
    mutable std::mutex m_;
    std::unordered_map<std::string, std::array<Window, 2>> table_;
    std::chrono::steady_clock::duration window_;
};

}  // namespace marrowfen::ratelimit
