#pragma once
// Work that must reach the disk before the process ends, also when it ends without unwinding
// (the daemon drops its runtime and calls _Exit on a signal): writers that save on threads of
// their own register a flush here, and the daemon runs them last.
#include <cstdint>
#include <functional>

namespace mw_core::exit_flush {

// Gives a ticket for `remove`. `flush` must not wait on the caller's threads.
uint64_t add(std::function<void()> flush);
void remove(uint64_t ticket);
// Runs every registered flush, each to its end.
void run_all();

}  // namespace mw_core::exit_flush
