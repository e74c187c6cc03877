#include "mw_p2p/kad/clock.hpp"

#include <atomic>

namespace mw_p2p::kad {

namespace {
std::atomic<bool> g_virtual{false};
std::atomic<Clock::rep> g_now{0};
std::atomic<Clock::rep> g_next{0};
std::atomic<bool> g_has_next{false};
}  // namespace

MemberClock::time_point MemberClock::now() noexcept {
    if (!g_virtual.load(std::memory_order_relaxed)) return Clock::now();
    return time_point(duration(g_now.load(std::memory_order_relaxed)));
}

MemberClock::duration MemberWaitTraits::to_wait_duration(const MemberClock::duration& d) {
    if (!g_virtual.load(std::memory_order_relaxed)) return d;
    // Asio asks with the earliest pending expiry less the clock: remember where that is, and wait
    // for nothing, since real time does not move the clock.
    g_next.store(g_now.load(std::memory_order_relaxed) + d.count(), std::memory_order_relaxed);
    g_has_next.store(true, std::memory_order_relaxed);
    return MemberClock::duration::zero();
}

MemberClock::duration MemberWaitTraits::to_wait_duration(const MemberClock::time_point& t) {
    return to_wait_duration(t - MemberClock::now());
}

namespace virtual_time {

void enable(Instant start) {
    g_now.store(start.time_since_epoch().count());
    g_virtual.store(true);
}

bool enabled() { return g_virtual.load(std::memory_order_relaxed); }

void advance_to(Instant t) {
    if (t.time_since_epoch().count() > g_now.load()) g_now.store(t.time_since_epoch().count());
}

std::optional<Instant> next_expiry() {
    if (!g_has_next.load()) return std::nullopt;
    return Instant(Clock::duration(g_next.load()));
}

}  // namespace virtual_time

}  // namespace mw_p2p::kad
