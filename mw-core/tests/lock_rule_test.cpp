// The per-thread count of ruled locks and where slow work starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "mw_core/fs.hpp"
#include "mw_core/lock_rule.hpp"
#include "test_env.hpp"

namespace {

// Has no lock of its own. While both threads of the test run, each of them appends only when it
// holds the mutex under test.
std::vector<std::string> seen;
// Unused where the checks are compiled out (release builds).
[[maybe_unused]] void record(std::string_view lock, std::string_view work) { seen.push_back(std::string(lock) + " / " + std::string(work)); }

}  // namespace

TEST(LockRule, RuledMutexCountsOnlyWhileHeld) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check exists in debug builds only";
#else
    seen.clear();
    // The handler is shared state, so the earlier one is kept and put back before the final check.
    auto previous = mw_core::lock_rule::set_breach_handler(record);
    mw_core::lock_rule::RuledMutex m("the test table");
    // The plain condition_variable works only with std::mutex, so a RuledMutex needs the _any
    // form.
    std::condition_variable_any cv;
    bool ready = false;
    {
        std::unique_lock g(m);
        mw_core::lock_rule::slow_work("while held");
        // A wait lets the lock go and takes it back: the other thread holds it meanwhile.
        std::thread other([&] {
            std::lock_guard h(m);
            mw_core::lock_rule::slow_work("on the other thread while it holds");
            ready = true;
            cv.notify_all();
        });
        // The other thread cannot get the mutex before this wait releases it, which fixes the
        // order of the recorded entries. The predicate guards against spurious wake-ups.
        cv.wait(g, [&] { return ready; });
        mw_core::lock_rule::slow_work("held again");
        g.unlock();
        other.join();
    }
    mw_core::lock_rule::slow_work("after");
    {
        // A scope can count as held without a mutex, and its count ends with the block, so the
        // call after it records nothing.
        mw_core::lock_rule::Held h("a scope");
        mw_core::lock_rule::slow_work("in the scope");
    }
    mw_core::lock_rule::slow_work("after the scope");
    mw_core::lock_rule::set_breach_handler(previous);
    EXPECT_EQ(seen, (std::vector<std::string>{"the test table / while held",
                                              "the test table / on the other thread while it holds",
                                              "the test table / held again", "a scope / in the scope"}));
#endif
}

TEST(LockRuleDeathTest, AFileWriteUnderARuledLockStopsTheProgram) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check exists in debug builds only";
#else
    // In this style the child process runs the test again from its start instead of going on from
    // a fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mw_test::TempDir dir;
    const auto path = dir.path() / "state.json";
    // The statement runs in the child, so clearing the variable there leaves this process's
    // environment alone. No handler is set, so the built-in response must end the program and
    // print the lock's name.
    EXPECT_DEATH(
        {
            ::unsetenv("MW_LOCK_RULE");
            mw_core::lock_rule::RuledMutex m("the state table");
            std::lock_guard g(m);
            (void)mw_core::fs::write_atomic(path, std::string_view("{}"));
        },
        "lock rule broken: a file write while holding the state table");
    // The same write succeeds with no ruled lock held, so the death above came from the lock and
    // not from the path.
    EXPECT_TRUE(mw_core::fs::write_atomic(path, std::string_view("{}")));
#endif
}
