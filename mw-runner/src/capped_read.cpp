#include "mw_runner/capped_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace mw_compute::runner {
namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// Only regular files are read: a FIFO or a device left by a job would block or never end.
// The file is opened without blocking (a FIFO opens at once), checked, then read blocking.
Fd checked_regular(Fd fd) {
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Fd();
    return fd;
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

Fd open_plain(const std::filesystem::path& file) { return checked_regular(Fd(::open(file.c_str(), kOpenFlags))); }

// Component by component, refusing every symbolic link and "..": the portable fallback.
Fd open_walk_nofollow(int root_fd, const std::filesystem::path& rel) {
    std::vector<std::string> parts;
    for (const auto& part : rel) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        if (s == ".." || s == "/") return Fd();
        parts.push_back(s);
    }
    if (parts.empty()) return Fd();
    Fd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; dir && i + 1 < parts.size(); ++i)
        dir = Fd(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return Fd();
    return Fd(::openat(dir.get(), parts.back().c_str(), kOpenFlags | O_NOFOLLOW));
}

Fd open_beneath(const std::filesystem::path& root, const std::filesystem::path& rel) {
    if (rel.is_absolute()) return Fd();
    // The root itself is never a link: a job that replaced its workspace by one must not turn
    // the read to the folder the link names.
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd) return Fd();
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = static_cast<uint64_t>(kOpenFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string rel_s = rel.string();
    long fd = ::syscall(SYS_openat2, root_fd.get(), rel_s.c_str(), &how, sizeof how);
    if (fd >= 0) return checked_regular(Fd(static_cast<int>(fd)));
    if (errno != ENOSYS && errno != EPERM) return Fd();
    // No openat2 here (old kernel, or a seccomp filter that refuses it): walk instead.
#endif
    return checked_regular(open_walk_nofollow(root_fd.get(), rel));
}

// Reads until end of file or `limit` bytes; false on a read error (what was read stays in `out`).
bool read_up_to(int fd, uint64_t limit, std::string& out) {
    char buf[65536];
    while (out.size() < limit) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - out.size()));
        ssize_t got = ::read(fd, buf, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return true;
}

std::string tail_of(Fd fd, uint64_t cap) {
    std::string out;
    if (!fd) return out;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= cap) {
        // Length unknown or within the cap: the whole file, nothing on a failed read. Still
        // bounded by the cap, in case the file grows while it is read.
        if (!read_up_to(fd.get(), cap, out)) out.clear();
        return out;
    }
    if (::lseek(fd.get(), static_cast<off_t>(static_cast<uint64_t>(st.st_size) - cap), SEEK_SET) < 0) return out;
    // A read that fails part-way keeps what it read; a file still growing is cut at the cap.
    read_up_to(fd.get(), cap, out);
    return out;
}

std::optional<std::string> exact_of(Fd fd, uint64_t cap) {
    if (!fd) return std::nullopt;
    std::string out;
    const uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
    if (!read_up_to(fd.get(), limit, out) || out.size() > cap) return std::nullopt;
    return out;
}

}  // namespace

std::string read_capped_tail(const std::filesystem::path& file, uint64_t cap) { return tail_of(open_plain(file), cap); }

std::optional<std::string> read_capped_exact(const std::filesystem::path& file, uint64_t cap) {
    return exact_of(open_plain(file), cap);
}

std::string read_capped_tail_beneath(const std::filesystem::path& root, const std::filesystem::path& rel,
                                     uint64_t cap) {
    return tail_of(open_beneath(root, rel), cap);
}

std::optional<std::string> read_capped_exact_beneath(const std::filesystem::path& root,
                                                     const std::filesystem::path& rel, uint64_t cap) {
    return exact_of(open_beneath(root, rel), cap);
}

int open_regular_beneath(const std::filesystem::path& root, const std::filesystem::path& rel) {
    return open_beneath(root, rel).release();
}

}  // namespace mw_compute::runner
