/*
 * Replaces files atomically and reads them whole, with an optional size limit. A write goes to a
 * temporary file that is synced and then renamed over the target, so a reader sees the old content
 * or the new, never a mixture. System call failures come back as error codes, which describe turns
 * into text.
 */
#include "mw_core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/core.h>

#include "mw_core/crypto.hpp"
#include "mw_core/lock_rule.hpp"

namespace mw_core::fs {

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor on every return path; -1 means there is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                                                  WriteOptions opts) {
    lock_rule::slow_work("a file write");
    std::error_code ec;
    auto parent = path.parent_path();
    if (opts.create_parents && !parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(ec);
    }
    auto tmp = path;
    // The temporary file sits beside the target because rename cannot cross file systems. O_EXCL
    // below makes an existing name an error rather than reusing that file.
    tmp += ".tmp-" + crypto::random_alphanumeric(8);
    Fd f;
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, opts.mode);
    if (f.fd < 0) return std::unexpected(last_error());
    // The error arrives by value, so errno has been captured before unlink can overwrite it.
    auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    };
    // The umask may have narrowed the mode; set it exactly.
    if (::fchmod(f.fd, opts.mode) != 0) return fail(last_error());
    size_t off = 0;
    while (off < data.size()) {
        // write may accept fewer bytes than asked, so the loop goes on from off until all are
        // written.
        ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        off += static_cast<size_t>(n);
    }
    // Syncing before the rename keeps the new name from pointing at data that has not reached the
    // disk.
    if (::fsync(f.fd) != 0) return fail(last_error());
    if (::close(f.fd) != 0) {
        // The descriptor must not be closed again after a failed close, as its number may already
        // belong to another file.
        f.fd = -1;
        return fail(last_error());
    }
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
    Fd dir;
    dir.fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Syncs the directory entry as a best effort; the new file is already in place, so a failure
    // is not reported.
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view data,
                                                  WriteOptions opts) {
    return write_atomic(path, crypto::as_bytes(data), opts);
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    // One below the maximum, because the + 1 in the read loop would otherwise wrap to 0 and end
    // the read at once.
    return read_file(path, std::numeric_limits<size_t>::max() - 1);
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, size_t max_bytes) {
    const std::error_code too_big(EFBIG, std::generic_category());
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(f.fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::generic_category()));
        if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_big);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        // Asks for one byte beyond the limit to detect excess: with a limit of 10, an 11th byte
        // gives EFBIG, while exactly 10 bytes pass. This also covers pipes and files that grow
        // after fstat.
        size_t want = std::min(sizeof buf, max_bytes - out.size() + 1);
        ssize_t n = ::read(f.fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > max_bytes) return std::unexpected(too_big);
    }
    return out;
}

std::string describe(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

}  // namespace mw_core::fs
