#include "mw_p2p/dial_backoff.hpp"

#include <algorithm>

namespace mw_p2p {

std::optional<DialBackoff::Clock::time_point> DialBackoff::held_until(const std::string& key,
                                                                       Clock::time_point now) const {
    auto it = keys_.find(key);
    if (it == keys_.end() || it->second.until <= now) return std::nullopt;
    return it->second.until;
}

void DialBackoff::failed(const std::string& key, Clock::time_point now) {
    auto& e = entry(key, now);
    if (e.failures < 32) ++e.failures;
    auto wait = s_.first;
    for (unsigned i = 1; i < e.failures && wait < s_.most; ++i) wait *= 2;
    e.until = now + std::min(wait, s_.most);
}

void DialBackoff::ruled_out(const std::string& key, Clock::time_point now) {
    auto& e = entry(key, now);
    e.failures = 32;
    e.until = now + s_.most;
}

DialBackoff::Entry& DialBackoff::entry(const std::string& key, Clock::time_point now) {
    auto it = keys_.find(key);
    if (it == keys_.end()) {
        if (keys_.size() >= s_.capacity) {
            // Forget the keys that waited out their time long ago, then, if still full, the one
            // whose wait ends first.
            std::erase_if(keys_, [&](const auto& kv) { return kv.second.until + s_.most <= now; });
            if (keys_.size() >= s_.capacity) {
                auto first = std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
                    return a.second.until < b.second.until;
                });
                if (first != keys_.end()) keys_.erase(first);
            }
        }
        it = keys_.emplace(key, Entry{}).first;
    } else if (it->second.until + s_.most <= now) {
        it->second.failures = 0;  // quiet for long: a fresh start
    }
    return it->second;
}

void DialBackoff::succeeded(const std::string& key) { keys_.erase(key); }

}  // namespace mw_p2p
