#include "mw_core/lock_rule.hpp"

#ifndef NDEBUG
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace mw_core::lock_rule {

struct ThreadHolds {
    // Atomic: a coroutine may drop its lock on another thread than the one that took it.
    std::atomic<int> count{0};
    std::atomic<const char*> last{nullptr};
};

namespace {

thread_local ThreadHolds holds;
std::atomic<BreachHandler> handler{nullptr};

}  // namespace

Mark enter(const char* lock) noexcept {
    holds.count.fetch_add(1, std::memory_order_relaxed);
    holds.last.store(lock, std::memory_order_relaxed);
    return &holds;
}

void leave(Mark mark) noexcept {
    if (mark) mark->count.fetch_sub(1, std::memory_order_relaxed);
}

void slow_work(std::string_view work) {
    if (holds.count.load(std::memory_order_relaxed) <= 0) return;
    const char* lock = holds.last.load(std::memory_order_relaxed);
    std::string_view held = lock ? lock : "a ruled lock";
    if (auto h = handler.load()) return h(held, work);
    std::fprintf(stderr, "lock rule broken: %.*s while holding %.*s\n", static_cast<int>(work.size()), work.data(),
                 static_cast<int>(held.size()), held.data());
    // Where it was broken: the frames of this thread, for whoever reads the daemon's log.
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    // Fatal, so that a test reaching a break fails; MW_LOCK_RULE=report only says it (to look
    // past one break for the next).
    if (const char* mode = std::getenv("MW_LOCK_RULE"); mode && std::string_view(mode) == "report") return;
    std::abort();
}

BreachHandler set_breach_handler(BreachHandler h) noexcept { return handler.exchange(h); }

}  // namespace mw_core::lock_rule
#endif
