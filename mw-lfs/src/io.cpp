/*
 * Wraps POSIX descriptors in a move-only owner whose calls return either a result or the system's
 * error text. A File comes from open_read or create, is read or written through loops that absorb
 * short transfers and interrupted calls, and closes its descriptor on destruction. The destructor
 * drops any close error, so a writer that needs to hear of one calls close itself, after sync.
 */
#include "io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mw_core/crypto.hpp"
#include "mw_core/fs.hpp"

namespace mw_lfs::io {

std::string describe(const std::error_code& ec) { return mw_core::fs::describe(ec); }
std::string last_error() { return describe(std::error_code(errno, std::generic_category())); }

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        // The descriptor held so far is closed first, or it would leak.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<File, std::string> File::open_read(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return File(fd);
}

std::expected<File, std::string> File::create(const std::filesystem::path& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return File(fd);
}

std::expected<size_t, std::string> File::read_full(std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        // A read may return fewer bytes than asked, so each pass continues at the offset reached:
        // with 10 wanted, reads of 4 and 6 take got to 4, then 10.
        ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // End of file is no error; a count below the buffer's size is how the caller learns of it.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

std::expected<void, std::string> File::write_all(std::span<const uint8_t> data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

std::expected<uint64_t, std::string> File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(describe(std::error_code(EISDIR, std::generic_category())));
    return static_cast<uint64_t>(st.st_size);
}

std::expected<void, std::string> File::sync() {
    if (::fsync(fd_) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::string> File::close() {
    int fd = fd_;
    // Cleared before the call so that the destructor can't close the same number again, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

std::filesystem::path temp_beside(const std::filesystem::path& target) {
    auto tmp = target;
    tmp += ".tmp-" + mw_core::crypto::random_alphanumeric(8);
    return tmp;
}

}  // namespace mw_lfs::io
