#pragma once
// One thread for the process that seals and opens bulk batches of Noise frames, so that a busy
// connection's cipher work runs beside its socket and multiplexer work instead of taking turns
// with them on the connection's own thread.
#include <functional>

namespace mw_p2p::detail {

// Whether there is such a thread to use: not on a machine (or under an affinity mask) with one
// CPU, where handing work over would only add switches.
bool cipher_thread_available();

// Queues `job`; jobs run one after another in the order they were queued.
void run_on_cipher_thread(std::function<void()> job);

}  // namespace mw_p2p::detail
