#include "http/ratelimit.hpp"

#include <algorithm>
#include <functional>

namespace marrowfen::ratelimit {

RateLimiter::Shard& RateLimiter::shard_for(size_t h) {
    // The map buckets by the remainder of the whole hash; the shard mixes in the high bits.
    return shards_[(h ^ (h >> 29) ^ (h >> 47)) % kShards];
}

Verdict RateLimiter::check(const std::string& ip, bool is_write) {
    return check(ip, is_write, std::chrono::steady_clock::now());
}

Verdict RateLimiter::check(const std::string& ip, bool is_write, std::chrono::steady_clock::time_point now) {
    const Hashed key{ip, KeyHash{}(ip)};
    Shard& s = shard_for(key.hash);
    {
        std::lock_guard g(s.m);
        if (auto it = s.table.find(key); it != s.table.end()) return count(it->second, is_write, now, kReadLimit, kWriteLimit);
    }
    // A new address. Only this path inserts or removes, one at a time under grow_.
    std::lock_guard grow(grow_);
    {
        std::lock_guard g(s.m);
        if (auto it = s.table.find(key); it != s.table.end()) return count(it->second, is_write, now, kReadLimit, kWriteLimit);
        if (entries_ <= kMaxEntries - 1) {
            auto& e = s.table.emplace(ip, Entry{Window{now, 0}, Window{now, 0}}).first->second;
            ++entries_;
            return count(e, is_write, now, kReadLimit, kWriteLimit);
        }
    }
    make_room(now);
    std::lock_guard g(s.m);
    auto& e = s.table.emplace(ip, Entry{Window{now, 0}, Window{now, 0}}).first->second;
    ++entries_;
    return count(e, is_write, now, kReadLimit, kWriteLimit);
}

void RateLimiter::make_room(std::chrono::steady_clock::time_point now) {
    // Expired entries go first; when that is not enough, half of what remains.
    for (auto& s : shards_) {
        std::lock_guard g(s.m);
        entries_ -= std::erase_if(s.table, [&](const auto& e) {
            return now - e.second[0].start >= window_ && now - e.second[1].start >= window_;
        });
    }
    if (entries_ <= kMaxEntries - 1) return;
    size_t drop = entries_ / 2;
    for (auto& s : shards_) {
        if (drop == 0) break;
        std::lock_guard g(s.m);
        for (auto d = s.table.begin(); drop > 0 && d != s.table.end(); --drop, --entries_) d = s.table.erase(d);
    }
}

Verdict RateLimiter::count(Entry& e, bool is_write, std::chrono::steady_clock::time_point now, uint32_t read_limit,
                           uint32_t write_limit) const {
    Window& w = e[is_write ? 1 : 0];
    // A window never opened (a newly known peer's) starts with its first call.
    if (w.start == std::chrono::steady_clock::time_point{} || now - w.start >= window_) {
        w.start = now;
        w.count = 0;
    }
    const uint32_t limit = is_write ? write_limit : read_limit;
    if (w.count < limit) {
        ++w.count;
        return {};
    }
    auto remaining = w.start + window_ - now;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
    return {true, static_cast<uint64_t>(std::max<int64_t>(secs, 1))};
}

void RateLimiter::set_known_peers(const std::vector<std::string>& peers) {
    std::unordered_map<std::string, Entry> next;
    std::lock_guard g(peers_m_);
    for (const auto& p : peers) {
        if (next.size() >= kMaxKnownPeers) break;
        auto it = peers_.find(p);
        next.emplace(p, it != peers_.end() ? it->second : Entry{});
    }
    peers_ = std::move(next);
}

bool RateLimiter::knows_peer(const std::string& peer) const {
    std::lock_guard g(peers_m_);
    return peers_.contains(peer);
}

std::optional<Verdict> RateLimiter::check_peer(const std::string& peer, bool is_write,
                                               std::chrono::steady_clock::time_point now) {
    std::lock_guard g(peers_m_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return std::nullopt;
    return count(it->second, is_write, now, kPeerReadLimit, kPeerWriteLimit);
}

size_t RateLimiter::size() const {
    std::lock_guard g(grow_);
    return entries_;
}

}  // namespace marrowfen::ratelimit
