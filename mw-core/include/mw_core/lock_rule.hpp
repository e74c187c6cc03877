#pragma once
// The rule that nothing slow (a child process, a state-file write, a call to another node) runs
// while this thread holds the state's write lock or a payment backend's table mutex.
//
// A debug build counts, per thread, the holds of such locks (`enter`/`leave`, `Held`,
// `RuledMutex`) and reports where slow work starts during one (`slow_work`); a release
// build keeps none of it. A coroutine that suspends while holding a lock leaves the mark on the
// thread it took the lock on, and `leave` clears that thread's mark wherever it runs.
#include <mutex>
#include <string_view>

namespace mw_core::lock_rule {

// Told of a broken rule instead of stopping the program (tests): the lock held, the work started.
using BreachHandler = void (*)(std::string_view lock, std::string_view work);

#ifndef NDEBUG
struct ThreadHolds;
using Mark = ThreadHolds*;
// Marks the calling thread as holding `lock` (a text that lives for ever).
Mark enter(const char* lock) noexcept;
void leave(Mark mark) noexcept;
// Where slow work starts: a breach when the calling thread holds a ruled lock.
void slow_work(std::string_view work);
// Returns the handler it replaces; nullptr restores the default: a message and the thread's
// frames on standard error, then abort unless MW_LOCK_RULE=report is set.
BreachHandler set_breach_handler(BreachHandler handler) noexcept;
#else
using Mark = void*;
inline Mark enter(const char*) noexcept { return nullptr; }
inline void leave(Mark) noexcept {}
inline void slow_work(std::string_view) {}
inline BreachHandler set_breach_handler(BreachHandler handler) noexcept { return handler; }
#endif

// A hold for a scope.
class Held {
public:
    explicit Held(const char* lock) noexcept : mark_(enter(lock)) {}
    ~Held() { leave(mark_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    Mark mark_;
};

// A std::mutex whose holds count under the rule; use with std::lock_guard, std::unique_lock and
// std::condition_variable_any.
class RuledMutex {
public:
    explicit RuledMutex(const char* name) noexcept : name_(name) {}
    void lock() {
        m_.lock();
        mark_ = enter(name_);
    }
    bool try_lock() {
        if (!m_.try_lock()) return false;
        mark_ = enter(name_);
        return true;
    }
    void unlock() {
        leave(mark_);
        m_.unlock();
    }

private:
    std::mutex m_;
    const char* name_;
    Mark mark_{};
};

}  // namespace mw_core::lock_rule
