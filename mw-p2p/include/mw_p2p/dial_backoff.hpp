#pragma once
// Dials that failed wait before they are tried again. Each key (an address, a peer, an address
// that was to hold a given peer) has a wait of its own that doubles with every failure in a row,
// from `first` up to `most`; a success forgets the key. A key whose wait ended long ago (more than
// `most`) starts over.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace mw_p2p {

struct BackoffSettings {
    std::chrono::milliseconds first{10'000};
    std::chrono::milliseconds most{600'000};
    size_t capacity = 4096;  // keys remembered; the ones whose wait ends first give way
};

class DialBackoff {
public:
    using Clock = std::chrono::steady_clock;

    explicit DialBackoff(BackoffSettings settings = {}) : s_(settings) {}

    // The end of the key's wait, while it lasts; nothing when the key may be dialled now.
    std::optional<Clock::time_point> held_until(const std::string& key, Clock::time_point now) const;
    // One more failure in a row: the key waits `first`, then twice as long each time, up to `most`.
    void failed(const std::string& key, Clock::time_point now);
    // A key shown wrong rather than unlucky (an address that holds another peer now): it waits
    // `most` at once, and every failure after that too.
    void ruled_out(const std::string& key, Clock::time_point now);
    void succeeded(const std::string& key);

    size_t size() const { return keys_.size(); }
    const BackoffSettings& settings() const { return s_; }

private:
    struct Entry {
        unsigned failures = 0;
        Clock::time_point until;
    };
    // The key's entry, made room for when new; an entry quiet for longer than `most` starts over.
    Entry& entry(const std::string& key, Clock::time_point now);
    BackoffSettings s_;
    std::unordered_map<std::string, Entry> keys_;
};

}  // namespace mw_p2p
