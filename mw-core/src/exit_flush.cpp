#include "mw_core/exit_flush.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace mw_core::exit_flush {

namespace {

struct Registry {
    std::mutex m;
    uint64_t next = 1;
    std::map<uint64_t, std::function<void()>> flushes;
};

// Never destroyed: a flush may run, or be removed, while static objects are being destroyed.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

uint64_t add(std::function<void()> flush) {
    auto& r = registry();
    std::lock_guard g(r.m);
    const uint64_t t = r.next++;
    r.flushes.emplace(t, std::move(flush));
    return t;
}

void remove(uint64_t ticket) {
    auto& r = registry();
    std::lock_guard g(r.m);
    r.flushes.erase(ticket);
}

void run_all() {
    std::vector<std::function<void()>> all;
    {
        auto& r = registry();
        std::lock_guard g(r.m);
        for (const auto& [t, f] : r.flushes) all.push_back(f);
    }
    for (auto& f : all) f();
}

}  // namespace mw_core::exit_flush
