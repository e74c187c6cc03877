#include "http/ratelimit.hpp"

#include <algorithm>

namespace marrowfen::ratelimit {

Verdict RateLimiter::check(const std::string& ip, bool is_write) {
    return check(ip, is_write, std::chrono::steady_clock::now());
}

Verdict RateLimiter::check(const std::string& ip, bool is_write, std::chrono::steady_clock::time_point now) {
    std::lock_guard g(m_);
    auto it = table_.find(ip);
    if (it == table_.end()) {
        if (table_.size() > kMaxEntries - 1) {
            // Expired entries go first; when that is not enough, half of what remains.
            std::erase_if(table_, [&](const auto& e) {
                return now - e.second[0].start >= window_ && now - e.second[1].start >= window_;
            });
            if (table_.size() > kMaxEntries - 1) {
                size_t drop = table_.size() / 2;
                for (auto d = table_.begin(); drop > 0; --drop) d = table_.erase(d);
            }
        }
        it = table_.emplace(ip, std::array<Window, 2>{Window{now, 0}, Window{now, 0}}).first;
    }
    Window& w = it->second[is_write ? 1 : 0];
    if (now - w.start >= window_) {
        w.start = now;
        w.count = 0;
    }
    const uint32_t limit = is_write ? kWriteLimit : kReadLimit;
    if (w.count < limit) {
        ++w.count;
        return {};
    }
    auto remaining = w.start + window_ - now;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
    return {true, static_cast<uint64_t>(std::max<int64_t>(secs, 1))};
}

size_t RateLimiter::size() const {
    std::lock_guard g(m_);
    return table_.size();
}

}  // namespace marrowfen::ratelimit
