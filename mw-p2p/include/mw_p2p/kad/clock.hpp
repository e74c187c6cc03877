#pragma once
// The Kademlia member's clock and timer. They read the steady clock unless a simulation has
// taken time over (`virtual_time::enable`): then the clock reads only what the simulation sets,
// and timers never wait in real time, so one process can run many virtual hours of a network.
// Only the member's own sources and simulations include this (it brings in Asio's timer).
#include <chrono>
#include <optional>

#include <boost/asio/basic_waitable_timer.hpp>

#include "mw_p2p/kad/record.hpp"

namespace mw_p2p::kad {

struct MemberClock {
    using duration = Clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = Instant;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

struct MemberWaitTraits {
    static MemberClock::duration to_wait_duration(const MemberClock::duration& d);
    static MemberClock::duration to_wait_duration(const MemberClock::time_point& t);
};

using MemberTimer = boost::asio::basic_waitable_timer<MemberClock, MemberWaitTraits>;

namespace virtual_time {
// From now on the member's clock reads `start` and moves only by `advance_to`. For a program that
// runs one simulation on one thread; there is no way back to the real clock.
void enable(Instant start);
bool enabled();
void advance_to(Instant t);
// The earliest expiry of a pending timer as the event loop last computed it: where the clock may
// jump once no handler is ready. It can be stale (an earlier timer since cancelled) but never
// later than the earliest pending timer.
std::optional<Instant> next_expiry();
}  // namespace virtual_time

}  // namespace mw_p2p::kad
