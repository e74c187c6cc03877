#pragma once
// The nodes this node knows of: known-peer entries, when each was last seen, and which of them
// came only from other daemons' exchange answers. The rules over them are in
// mw_daemon/services/known_peers.hpp.
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace marrowfen::api {

// The exchange answers this node gave lately, one per kind of requester (loopback, private,
// public), each kept for a turn: a seed that every child asks builds one answer a turn, not one a
// request. It has a lock of its own, since the route fills it under the state's read lock.
class ExchangeAnswerCache {
public:
    using Clock = std::chrono::steady_clock;
    std::optional<std::string> get(size_t kind, Clock::time_point now, Clock::duration kept_for) const {
        std::lock_guard g(m_);
        const auto& a = answers_.at(kind);
        if (!a || now - a->made >= kept_for || now < a->made) return std::nullopt;
        return a->body;
    }
    void put(size_t kind, std::string body, Clock::time_point now) {
        std::lock_guard g(m_);
        answers_.at(kind) = Answer{now, std::move(body)};
    }

private:
    struct Answer {
        Clock::time_point made;
        std::string body;
    };
    mutable std::mutex m_;
    std::array<std::optional<Answer>, 3> answers_;
};

struct PeerBook {
    std::vector<std::string> known_peers;
    std::map<std::string, std::chrono::steady_clock::time_point> known_peer_seen;
    // Entries learnt from exchange answers and not yet proven by the peer itself.
    std::set<std::string> exchange_peers;
    // Peers this node dropped lately, by dial address (transport part with "/p2p/"): a learnt
    // entry no dial confirmed, an address that now holds another node. Until the time given, other
    // daemons' answers do not bring them back.
    std::map<std::string, std::chrono::steady_clock::time_point> dropped;
    std::shared_ptr<ExchangeAnswerCache> exchange_answers = std::make_shared<ExchangeAnswerCache>();
};

}  // namespace marrowfen::api
