#pragma once
// ASSERT_* cannot leave a coroutine; this fails the test and ends the coroutine instead.
#include <gtest/gtest.h>

#define CO_ASSERT(cond)                        \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)
