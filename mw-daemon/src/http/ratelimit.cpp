#include "http/ratelimit.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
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

bool RateLimiter::is_piece_read(std::string_view path) {
    constexpr std::string_view head = "/api/blobs/", mid = "/pieces/";
    if (!path.starts_with(head)) return false;
    path.remove_prefix(head.size());
    if (path.size() < 64 + mid.size() + 1) return false;
    for (size_t i = 0; i < 64; ++i) {
        const char c = path[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    path.remove_prefix(64);
    if (!path.starts_with(mid)) return false;
    path.remove_prefix(mid.size());
    if (path.size() > 20) return false;
    return std::all_of(path.begin(), path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Verdict RateLimiter::check_piece(const std::string& sender, std::chrono::steady_clock::time_point now) {
    std::lock_guard g(pieces_m_);
    auto it = pieces_.find(sender);
    if (it == pieces_.end()) {
        if (pieces_.size() >= kMaxEntries) {
            std::erase_if(pieces_, [&](const auto& e) { return now - e.second.start >= window_; });
            for (size_t drop = pieces_.size() >= kMaxEntries ? pieces_.size() / 2 : 0; drop > 0; --drop)
                pieces_.erase(pieces_.begin());
        }
        it = pieces_.emplace(sender, ByteWindow{now, 0}).first;
    }
    ByteWindow& w = it->second;
    if (now - w.start >= window_) w = ByteWindow{now, 0};
    if (w.bytes < kPieceBytesLimit) {
        w.bytes += kPieceMinCharge;
        return {};
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(w.start + window_ - now).count();
    return {true, static_cast<uint64_t>(std::max<int64_t>(secs, 1))};
}

void RateLimiter::charge_piece(const std::string& sender, uint64_t bytes, std::chrono::steady_clock::time_point now) {
    if (bytes <= kPieceMinCharge) return;
    std::lock_guard g(pieces_m_);
    auto it = pieces_.find(sender);
    if (it == pieces_.end()) return;  // dropped by a clean-up meanwhile
    ByteWindow& w = it->second;
    if (now - w.start >= window_) w = ByteWindow{now, 0};
    const uint64_t extra = bytes - kPieceMinCharge;
    w.bytes = extra > UINT64_MAX - w.bytes ? UINT64_MAX : w.bytes + extra;
}

size_t RateLimiter::piece_senders() const {
    std::lock_guard g(pieces_m_);
    return pieces_.size();
}

size_t RateLimiter::size() const {
    std::lock_guard g(grow_);
    return entries_;
}

}  // namespace marrowfen::ratelimit
