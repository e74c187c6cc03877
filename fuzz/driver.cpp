// Stand-in for libFuzzer where it is not available: runs every file of the seed corpus, then
// random mutations of them for a bounded time (MW_FUZZ_SECONDS, default 3). A crash or sanitizer
// report fails the run; the input that caused it is written to ./fuzz-crash-<name>.
#include <sanitizer/common_interface_defs.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Collects the seed files into a pool and hands inputs, one at a time, to the target function
// declared here. Each input is first copied into a global that the signal handler and the
// sanitizer's death callback write out, so the crash path and both hooks are set up before the
// first run. The seeds run unchanged; mutated copies then run until the deadline, and some of them
// join the pool as new starting points.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> current;
std::string crash_path;

void save_current() {
    std::ofstream out(crash_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(current.data()), static_cast<std::streamsize>(current.size()));
}

void on_crash(int sig) {
    save_current();
    // With the default action back in place, the second raise ends the process by the same signal,
    // so the caller still sees a crash.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void run_one(const std::vector<uint8_t>& input) {
    current = input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

// Works on its own copy, so the seed in the pool stays as it was. One to four steps are applied,
// each to the result of the one before; on an empty input only inserting and splicing have an
// effect.
std::vector<uint8_t> mutate(std::vector<uint8_t> v, const std::vector<std::vector<uint8_t>>& pool, std::mt19937_64& rng) {
    int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        switch (rng() % 7) {
        case 0:  // flip a bit
            if (!v.empty()) v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:  // set a byte to an edge value
            if (!v.empty()) {
                static const uint8_t edges[] = {0, 1, 0x7f, 0x80, 0xff, '\n', '/'};
                v[rng() % v.size()] = edges[rng() % sizeof edges];
            }
            break;
        case 2:  // insert random bytes
        {
            // The extra position lets the bytes go after the last one too.
            size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
            size_t n = 1 + rng() % 8;
            for (size_t k = 0; k < n; ++k) v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
            break;
        }
        case 3:  // erase a range
            if (!v.empty()) {
                size_t at = rng() % v.size();
                // Cut to what is left: with 10 bytes and a start of 8, at most 2 are erased.
                size_t n = std::min<size_t>(v.size() - at, 1 + rng() % 16);
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            break;
        case 4:  // splice with another seed
            if (!pool.empty()) {
                auto& o = pool[rng() % pool.size()];
                if (!o.empty()) {
                    size_t from = rng() % o.size();
                    v.insert(v.end(), o.begin() + static_cast<std::ptrdiff_t>(from), o.end());
                }
            }
            break;
        case 5:  // duplicate a range
            // Duplicates only below 65536 bytes, so this step leaves at most 65535 + 64.
            if (!v.empty() && v.size() < 1 << 16) {
                size_t at = rng() % v.size();
                size_t n = std::min<size_t>(v.size() - at, 1 + rng() % 64);
                // Copied out first, because a vector must not be given a range of its own elements
                // to insert.
                std::vector<uint8_t> part(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), part.begin(), part.end());
            }
            break;
        case 6:  // truncate
            // The new length is below the old one, so at least one byte goes and the result may be
            // empty.
            if (!v.empty()) v.resize(rng() % v.size());
            break;
        }
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = std::filesystem::path(argv[0]).filename().string();
    crash_path = "fuzz-crash-" + name;
    // A sanitizer report or a crash leaves the input that caused it behind.
    __sanitizer_set_death_callback(save_current);
    std::signal(SIGABRT, on_crash);
    std::signal(SIGSEGV, on_crash);
    std::vector<std::vector<uint8_t>> pool;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(p)) {
            // Does not descend into subfolders.
            for (auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.push_back(p);
        }
        for (auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            pool.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    // The empty input is tested as well, and it keeps the pool from being empty, which the modulo
    // by its size below relies on.
    pool.emplace_back();
    for (auto& s : pool) run_one(s);

    const char* env = std::getenv("MW_FUZZ_SECONDS");
    // Text that is not a number reads as 0, which leaves just the seed runs.
    double seconds = env ? std::atof(env) : 3.0;
    uint64_t seed = std::random_device{}();
    std::printf("%s: %zu seeds, mutating for %.1f s with seed %llu\n", name.c_str(), pool.size(), seconds,
                static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    // The clock is read between runs, so one slow input can overrun the deadline.
    while (std::chrono::steady_clock::now() < end) {
        auto v = mutate(pool[rng() % pool.size()], pool, rng);
        run_one(v);
        ++runs;
        // Inputs that got far are worth mutating further.
        if (runs % 64 == 0 && pool.size() < 4096) pool.push_back(std::move(v));
    }
    std::printf("%s: %llu runs, no crash\n", name.c_str(), static_cast<unsigned long long>(runs));
    return 0;
}
