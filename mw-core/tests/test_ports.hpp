#pragma once
// Listening ports for tests that start a listener later than they choose its port. A port taken
// from bind(0) and closed can be handed to a concurrent test, or to any outgoing connection, before
// the listener binds it; these come from below the kernel's ephemeral range, which neither bind(0)
// nor connect() uses, and each is held by a byte-range lock on a file shared with the end-to-end
// test helpers (tests/e2e/ports.py) until the test process ends.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace mw_test {

namespace ports_detail {

inline int ephemeral_floor() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(in >> low) || low <= 0) low = 32768;
    return low;
}

inline bool bindable(uint16_t port) {
    for (int kind : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (!ok) return false;
    }
    return true;
}

struct Allocator {
    std::mutex m;
    int fd = -1;  // never closed: closing any descriptor of the file drops all of the process's locks
    std::set<uint16_t> given;
    std::mt19937 rng{std::random_device{}()};

    bool lock(uint16_t port, short type) {
        struct flock fl{};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = port;
        fl.l_len = 1;
        return ::fcntl(fd, F_SETLK, &fl) == 0;
    }

    bool claim(uint16_t port) {
        if (given.contains(port) || !lock(port, F_WRLCK)) return false;
        if (!bindable(port)) {
            lock(port, F_UNLCK);
            return false;
        }
        given.insert(port);
        return true;
    }

    void release(uint16_t port) {
        given.erase(port);
        lock(port, F_UNLCK);
    }

    uint16_t reserve(int count) {
        std::lock_guard g(m);
        if (fd < 0) {
            const auto file = std::filesystem::temp_directory_path() / "marrowfen-test-ports.lock";
            fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) throw std::runtime_error("cannot open the test port lock file");
        }
        constexpr int kLow = 12000;
        const int high = ephemeral_floor() - count;
        if (high - kLow < 1000) throw std::runtime_error("no port range below the ephemeral ports");
        std::uniform_int_distribution<int> pick(kLow, high - 1);
        for (int attempt = 0; attempt < 2000; ++attempt) {
            const int first = pick(rng);
            int got = 0;
            while (got < count && claim(static_cast<uint16_t>(first + got))) ++got;
            if (got == count) return static_cast<uint16_t>(first);
            while (got > 0) release(static_cast<uint16_t>(first + --got));
        }
        throw std::runtime_error("no free port");
    }
};

inline Allocator& allocator() {
    static Allocator a;
    return a;
}

}  // namespace ports_detail

// `count` consecutive ports free now and held for this process; the first is returned.
inline uint16_t reserve_port(int count = 1) { return ports_detail::allocator().reserve(count); }

}  // namespace mw_test
