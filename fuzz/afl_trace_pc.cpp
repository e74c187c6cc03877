// AFL++'s edge map fed from GCC's -fsanitize-coverage=trace-pc calls: each basic block hashes its
// address, and the pair (previous block, this block) counts one hit in the map, as AFL's own
// instrumentation does. AFL++'s runtime (afl-compiler-rt.o) maps the shared memory and runs the
// fork server; its trace-cmp hooks serve CmpLog. Only linked into the MW_AFL build.
#include <cstdint>

extern "C" {
extern uint8_t* __afl_area_ptr;
}

namespace {
// AFL++'s default map size, which its runtime sets up when no edge count is announced.
constexpr uint32_t kMapMask = (1u << 16) - 1;
thread_local uint32_t previous = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    uint32_t here = static_cast<uint32_t>((pc ^ (pc >> 17)) * 0x9E3779B1u) & kMapMask;
    ++__afl_area_ptr[here ^ previous];
    previous = here >> 1;
}

// GCC also reports floating-point comparisons; AFL++'s runtime has no hook for them.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
