#pragma once
// The memory of signed pushes received lately: a signature holds for ever, so the signed time,
// the window around this node's clock and this memory keep one push from landing twice.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "mw_core/lock_rule.hpp"

namespace marrowfen::api {

// How far a push's signing time may be from this node's clock, either way.
inline constexpr int64_t kPushWindowSecs = 300;

// The signed digests of the pushes received within the window: each push is applied once.
// Its own lock, held for memory work only: it may be used under a read guard.
class PushReplayGuard {
public:
    // True the first time `signed_digest` is offered while its push is inside the window; false
    // for a repeat. Entries are forgotten once their push has left the window.
    bool first_sight(std::string_view signed_digest, int64_t timestamp, int64_t now);
    size_t size() const;

private:
    mutable mw_core::lock_rule::RuledMutex mu_{"the push replay table"};
    std::map<std::string, int64_t> seen_;  // signature digest -> time it may be forgotten
};

}  // namespace marrowfen::api
