#pragma once
// Per-client-address request counting in fixed windows: one window for reads (GET, HEAD) and one
// for everything else.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace marrowfen::ratelimit {

struct Window {
    std::chrono::steady_clock::time_point start;
    uint32_t count = 0;
};

struct Verdict {
    bool limited = false;
    uint64_t retry_after = 0;  // whole seconds, at least 1; meaningful only when limited
};

// The table is split into 256 shards by address hash, each behind its own mutex, so requests from
// different addresses do not contend. Insertions of new addresses and clean-ups take one more
// mutex, so the bound on entries holds exactly as for a single table.
class RateLimiter {
public:
    static constexpr uint32_t kReadLimit = 600;
    static constexpr uint32_t kWriteLimit = 60;
    static constexpr size_t kMaxEntries = 4096;
    static constexpr size_t kShards = 256;

    explicit RateLimiter(std::chrono::steady_clock::duration window) : window_(window) {}

    // Counts one request of `ip` (its textual address) unless it is over the limit.
    Verdict check(const std::string& ip, bool is_write);
    Verdict check(const std::string& ip, bool is_write, std::chrono::steady_clock::time_point now);

    size_t size() const;

    // Signed calls of peers this node knows are counted per peer, apart from their address: a
    // machine or a NAT may hold many nodes, and each is one sender. Only known peers get windows of
    // their own, so a caller cannot mint identities to escape its address's limit.
    static constexpr uint32_t kPeerReadLimit = 600;
    // A job between two nodes costs about two signed writes each way (submission, fetch, result).
    static constexpr uint32_t kPeerWriteLimit = 1200;
    static constexpr size_t kMaxKnownPeers = 4096;

    // Replaces the known peers (64-digit hex ids; the first kMaxKnownPeers count). A peer that
    // stays known keeps its windows, so a refresh never resets a count.
    void set_known_peers(const std::vector<std::string>& peers);
    bool knows_peer(const std::string& peer) const;
    // Counts one verified signed call of `peer` unless it is over the peer's limit; none when the
    // peer is not known, and the caller counts the address instead.
    std::optional<Verdict> check_peer(const std::string& peer, bool is_write, std::chrono::steady_clock::time_point now);

    // Piece reads of blob transfers are counted by the bytes they carry, in a window of their own
    // per sender, not in the read window: a blob of 64 MiB alone is 256 of them. Each is charged at
    // least kPieceMinCharge, so the budget bounds a flood of small or failing ones too.
    static constexpr uint64_t kPieceBytesLimit = uint64_t{256} << 30;
    static constexpr uint64_t kPieceMinCharge = uint64_t{1} << 20;
    // Whether a GET or HEAD of `path` (as sent, without query) reads one piece of a blob.
    static bool is_piece_read(std::string_view path);
    // Admits one piece read of `sender` (a known peer's id or an address, as the caller keys it)
    // while its budget lasts, charging kPieceMinCharge.
    Verdict check_piece(const std::string& sender, std::chrono::steady_clock::time_point now);
    // Charges the bytes an admitted piece read sent beyond its first charge.
    void charge_piece(const std::string& sender, uint64_t bytes, std::chrono::steady_clock::time_point now);
    size_t piece_senders() const;

private:
    using Entry = std::array<Window, 2>;
    // An address with its hash, computed once for both the shard and the shard's map.
    struct Hashed {
        const std::string& ip;
        size_t hash;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(const std::string& s) const { return std::hash<std::string>{}(s); }
        size_t operator()(const Hashed& k) const { return k.hash; }
    };
    struct KeyEq {
        using is_transparent = void;
        bool operator()(const std::string& a, const std::string& b) const { return a == b; }
        bool operator()(const Hashed& a, const std::string& b) const { return a.ip == b; }
        bool operator()(const std::string& a, const Hashed& b) const { return a == b.ip; }
    };
    struct alignas(64) Shard {
        std::mutex m;
        std::unordered_map<std::string, Entry, KeyHash, KeyEq> table;
    };

    Shard& shard_for(size_t hash);
    Verdict count(Entry& e, bool is_write, std::chrono::steady_clock::time_point now, uint32_t read_limit,
                  uint32_t write_limit) const;
    void make_room(std::chrono::steady_clock::time_point now);  // holds grow_

    std::array<Shard, kShards> shards_;
    mutable std::mutex grow_;  // taken before any shard's mutex, never after
    size_t entries_ = 0;       // guarded by grow_
    std::chrono::steady_clock::duration window_;

    mutable std::mutex peers_m_;  // separate from the address shards; never held with them
    std::unordered_map<std::string, Entry> peers_;

    struct ByteWindow {
        std::chrono::steady_clock::time_point start;
        uint64_t bytes = 0;
    };
    mutable std::mutex pieces_m_;  // never held with any other of the limiter's mutexes
    std::unordered_map<std::string, ByteWindow> pieces_;  // at most kMaxEntries senders
};

}  // namespace marrowfen::ratelimit
