// The threads of the API server's connections, and the bounds taken from the machine: its CPUs
// and the process's descriptors.
#include "http/workers.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "http/server.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"

namespace marrowfen::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "marrowfen::api";

// The number of descriptors this process may hold.
size_t descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1024;
    return static_cast<size_t>(lim.rlim_cur);
}

}  // namespace

namespace serving {

Workers& Workers::get(unsigned n) {
    static Workers* w = [n] {
        auto* made = new Workers(n);
        std::atexit([] { instance()->stop(); });
        return made;
    }();
    instance() = w;
    return *w;
}

Workers::Pick Workers::next() {
    const size_t n = contexts_.size(), start = next_.fetch_add(1, std::memory_order_relaxed) % n;
    size_t best = start, fewest = load_[start].load(std::memory_order_relaxed);
    for (size_t k = 1; k < n && fewest > 0; ++k) {
        const size_t i = (start + k) % n;
        const size_t l = load_[i].load(std::memory_order_relaxed);
        if (l < fewest) best = i, fewest = l;
    }
    return {contexts_[best]->get_executor(), &load_[best]};
}

Workers::Workers(unsigned n) : load_(std::make_unique<std::atomic<size_t>[]>(n)) {
    for (unsigned i = 0; i < n; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { run(*ctx); });
}

Workers*& Workers::instance() {
    static Workers* w = nullptr;
    return w;
}

void Workers::run(asio::io_context& ctx) {
    for (;;) {
        try {
            ctx.run();
            return;
        } catch (const std::exception& e) {
            // A handler's exception is caught by its connection; anything else is logged and
            // the thread goes on serving its other connections.
            mw_core::log::error(kTarget, "HTTP worker: {}", mw_core::log_excerpt(e.what()));
        }
    }
}

void Workers::stop() {
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace serving

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

size_t default_connection_cap() {
    // Half of the descriptors, less a reserve for files, pipes, git children and the other
    // listeners (the git server and the peer-to-peer swarm have their own caps).
    size_t limit = descriptor_limit();
    size_t cap = limit > 512 ? (limit - 512) / 2 : limit / 4;
    return std::clamp<size_t>(cap, 16, 16384);
}

}  // namespace marrowfen::api
