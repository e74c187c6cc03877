#include "services/log_cache.hpp"

#include <algorithm>

namespace marrowfen::api {

namespace {
std::string counted(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + (n == 1 ? one : many);
}
}  // namespace

// The steps and roundings are git's own, so that the words match its output to the letter.
std::string relative_date(int64_t at, int64_t now) {
    if (now < at) return "in the future";
    int64_t diff = now - at;
    if (diff < 90) return counted(diff, " second ago", " seconds ago");
    diff = (diff + 30) / 60;
    if (diff < 90) return counted(diff, " minute ago", " minutes ago");
    diff = (diff + 30) / 60;
    if (diff < 36) return counted(diff, " hour ago", " hours ago");
    diff = (diff + 12) / 24;  // days from here on
    if (diff < 14) return counted(diff, " day ago", " days ago");
    if (diff < 70) return counted((diff + 3) / 7, " week ago", " weeks ago");
    if (diff < 365) return counted((diff + 15) / 30, " month ago", " months ago");
    if (diff < 1825) {
        int64_t total_months = (diff * 12 * 2 + 365) / (365 * 2);
        int64_t years = total_months / 12, months = total_months % 12;
        if (months) return counted(years, " year", " years") + ", " + counted(months, " month ago", " months ago");
        return counted(years, " year ago", " years ago");
    }
    return counted((diff + 183) / 365, " year ago", " years ago");
}

std::shared_ptr<const LogSnapshot> LogCache::get(const std::string& key, std::chrono::steady_clock::time_point now,
                                                 bool& refresh) {
    refresh = false;
    std::shared_ptr<const LogSnapshot> s;
    {
        std::lock_guard g(m_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        s = it->second;
    }
    if (now - s->made >= kRefreshAfter && !s->refreshing.exchange(true)) refresh = true;
    return s;
}

void LogCache::put(const std::string& key, std::shared_ptr<const LogSnapshot> snapshot) {
    std::lock_guard g(m_);
    entries_.insert_or_assign(key, std::move(snapshot));
    while (entries_.size() > kMaxEntries) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second->made < b.second->made; });
        entries_.erase(oldest);
    }
}

size_t LogCache::entries() const {
    std::lock_guard g(m_);
    return entries_.size();
}

}  // namespace marrowfen::api
