/*
 * Copies a folder tree with its modes, times, hard links and, where permitted, owners into a
 * folder it makes itself, and returns the file bytes counted. Copier::run opens both roots,
 * copy_folder and copy_entry call each other down the tree by descriptor and name, and
 * finish_folder gives a folder its owner, mode and times once its content is in place. The link
 * table, the root descriptor and the byte count are shared by the whole walk, so one Copier serves
 * one run. The first error ends the copy and leaves in place what was already made.
 */
#include "mw_runner/tree_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace mw_compute::runner {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor, so the many early returns close what they opened. A failed open and a
// moved-from Fd both hold -1, which the destructor skips.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

// The umask new files are made under, as the kernel tells it without changing it (none: unknown).
std::optional<mode_t> process_umask() {
    Fd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (status.fd < 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(status.fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    const std::string_view text(buf, static_cast<size_t>(n));
    // The leading newline ties the match to the start of a line. The text searched for is 8
    // characters long, so at + 8 is the first digit.
    const auto at = text.find("\nUmask:\t");
    if (at == std::string_view::npos) return std::nullopt;
    mode_t mask = 0;
    size_t i = at + 8, digits = 0;
    // Octal digits: "0022" gives 2 * 8 + 2 = 18, which is 022.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i, ++digits) mask = mask * 8 + static_cast<mode_t>(text[i] - '0');
    // A number cut off by the end of the buffer has no newline after it and counts as unknown, not
    // as a shorter mask.
    if (digits == 0 || i >= text.size() || text[i] != '\n') return std::nullopt;
    return mask;
}

class Copier {
public:
    Copier(std::string from, const std::atomic<bool>* cancel, std::optional<Owner> owner)
        : from_(std::move(from)), cancel_(cancel), owner_(owner) {}

    std::expected<uint64_t, std::string> run(const fs::path& to) {
        umask_ = process_umask();
        Fd src(::open(from_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (src.fd < 0) return fail("", errno);
        struct stat st{};
        if (::fstat(src.fd, &st) != 0) return fail("", errno);
        // Fails when the name exists, so a copy is not merged into an older folder. Mode 0700
        // keeps other users out until finish_folder sets the real mode.
        if (::mkdir(to.c_str(), 0700) != 0) return fail("", errno);
        Fd dst(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dst.fd < 0) return fail("", errno);
        // Borrowed from dst, which stays open until run returns; copy_entry makes hard links
        // relative to it.
        root_ = dst.fd;
        struct stat made{};
        if (::fstat(dst.fd, &made) != 0) return fail("", errno);
        // Device and inode identify the copy by whatever path the walk comes to it.
        root_id_ = {made.st_dev, made.st_ino};
        if (auto r = copy_folder(src.fd, dst.fd, ""); !r) return std::unexpected(r.error());
        // Last, because adding entries to the folder changes its modification time.
        if (auto r = finish_folder(dst.fd, st, ""); !r) return std::unexpected(r.error());
        return bytes_;
    }

private:
    // An empty rel stands for the root itself. The error number comes in as a value, so building
    // the text cannot change it.
    std::unexpected<std::string> fail(const std::string& rel, int error) const {
        return std::unexpected((rel.empty() ? from_ : from_ + "/" + rel) + ": " + reason(error));
    }

    // Owner and group where permitted (a user who is not root may only keep their own, as
    // `cp -a` does), or the ones asked for; a file whose owner was not kept loses its set-id bits
    // (a folder given to another keeps them, as after a chown).
    mode_t owner_kept(int result, const struct stat& st) const {
        // st_mode also carries the file type; 07777 keeps the permission, set-id and sticky bits.
        mode_t mode = st.st_mode & 07777;
        // A failed chown is no error here, it only costs the bits: 04755 becomes 0755. With an
        // owner asked for, a file loses them even when the chown succeeded.
        if (result != 0 || (owner_ && !S_ISDIR(st.st_mode))) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        return mode;
    }
    // Returns the mode still to be set, not whether the owner was kept. It has to run before the
    // chmod, since a chown may itself clear the set-id bits.
    mode_t keep_owner(int fd, const struct stat& st) const {
        return owner_kept(::fchown(fd, owner_ ? owner_->uid : st.st_uid, owner_ ? owner_->gid : st.st_gid), st);
    }
    // The same by name, for links and FIFOs, which are not opened. Without AT_SYMLINK_NOFOLLOW the
    // owner of a link's target would change.
    mode_t keep_owner_at(int dir, const char* name, const struct stat& st) const {
        return owner_kept(
            ::fchownat(dir, name, owner_ ? owner_->uid : st.st_uid, owner_ ? owner_->gid : st.st_gid, AT_SYMLINK_NOFOLLOW), st);
    }

    // Access time first, then modification time, the order futimens and utimensat expect.
    static void times_of(const struct stat& st, timespec out[2]) {
        out[0] = st.st_atim;
        out[1] = st.st_mtim;
    }

    // Runs after the folder's entries are made: a mode such as 0555 would keep a plain user from
    // adding them, and each addition would undo the times.
    std::expected<void, std::string> finish_folder(int fd, const struct stat& st, const std::string& rel) const {
        const mode_t mode = keep_owner(fd, st);
        if (::fchmod(fd, mode) != 0) return fail(rel, errno);
        timespec t[2];
        times_of(st, t);
        if (::futimens(fd, t) != 0) return fail(rel, errno);
        return {};
    }

    std::expected<void, std::string> copy_folder(int src, int dst, const std::string& rel) {
        // The listing first, so the descriptor of the stream is not held across the recursion.
        std::vector<std::string> names;
        {
            // fdopendir takes over the descriptor it is given and closedir closes it; the
            // duplicate leaves src open for the openat calls below.
            const int listing = ::dup(src);
            if (listing < 0) return fail(rel, errno);
            DIR* d = ::fdopendir(listing);
            if (!d) {
                const int e = errno;
                ::close(listing);
                return fail(rel, e);
            }
            // readdir returns null both at the end and on an error. Only an errno cleared before
            // the call tells them apart.
            errno = 0;
            while (const dirent* e = ::readdir(d)) {
                const std::string_view n = e->d_name;
                if (n != "." && n != "..") names.emplace_back(n);
                errno = 0;
            }
            // Saved before closedir, which may change errno.
            const int e = errno;
            ::closedir(d);
            if (e != 0) return fail(rel, e);
        }
        for (const auto& name : names) {
            // Looked at between entries only, so a file being copied is finished before a cancel
            // takes effect.
            if (cancel_ && cancel_->load()) return std::unexpected(std::string("cancelled"));
            const std::string path = rel.empty() ? name : rel + "/" + name;
            if (auto r = copy_entry(src, dst, name, path); !r) return r;
        }
        return {};
    }

    // Copies one name according to its type, without following links. Both folders are given as
    // descriptors, so a rename higher up cannot redirect the work.
    std::expected<void, std::string> copy_entry(int src, int dst, const std::string& name, const std::string& rel) {
        struct stat st{};
        // Taken before the entry is read, since reading may move the source's access time; the
        // copy gets the times from here.
        if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(rel, errno);
        timespec t[2];
        times_of(st, t);
        if (S_ISDIR(st.st_mode)) {
            // The copy itself, when it lies inside the tree: it would grow without end.
            if (std::pair{st.st_dev, st.st_ino} == root_id_)
                return std::unexpected(from_ + "/" + rel + ": the copy lies inside the folder copied");
            // O_NOFOLLOW makes the open fail if the name has turned into a link since fstatat.
            Fd from(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (from.fd < 0) return fail(rel, errno);
            if (::mkdirat(dst, name.c_str(), 0700) != 0) return fail(rel, errno);
            Fd to(::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (to.fd < 0) return fail(rel, errno);
            if (auto r = copy_folder(from.fd, to.fd, rel); !r) return r;
            return finish_folder(to.fd, st, rel);
        }
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode))
            return std::unexpected(from_ + "/" + rel + ": a device or socket is not copied");
        // A second name of a file already copied becomes a second name of the copy.
        if (st.st_nlink > 1) {
            const auto key = std::pair{st.st_dev, st.st_ino};
            if (auto seen = links_.find(key); seen != links_.end()) {
                // The stored path starts at the copy's root, hence root_ and not dst: a file first
                // met as "a/x" and again as "b/y" is linked from "a/x".
                if (::linkat(root_, seen->second.path.c_str(), dst, name.c_str(), 0) != 0) return fail(rel, errno);
                // Every name counts: a file of 10 bytes with two names adds 20.
                add(seen->second.bytes);
                return {};
            }
            // Entered before the copy exists, which is harmless as a failure ends the whole run.
            // The 0 is replaced below for a regular file and stays for a link or FIFO.
            links_.emplace(key, Copied{rel, 0});
        }
        if (S_ISLNK(st.st_mode)) {
            // readlinkat cuts a long target silently and adds no terminator, so only a result
            // shorter than the buffer is known to be whole. A target of 5 bytes gets a buffer of
            // 6; if the reported size was too small, the buffer doubles and the read is repeated.
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            for (;;) {
                const ssize_t n = ::readlinkat(src, name.c_str(), target.data(), target.size());
                if (n < 0) return fail(rel, errno);
                if (static_cast<size_t>(n) < target.size()) {
                    target.resize(static_cast<size_t>(n));
                    break;
                }
                target.resize(target.size() * 2);
            }
            if (::symlinkat(target.c_str(), dst, name.c_str()) != 0) return fail(rel, errno);
            // The returned mode is dropped, as no mode is set on a link.
            keep_owner_at(dst, name.c_str(), st);
            if (::utimensat(dst, name.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0) return fail(rel, errno);
            return {};
        }
        if (S_ISFIFO(st.st_mode)) {
            // A FIFO is made anew and not opened, since an open could wait for a process at the
            // other end. Its mode is therefore set by name.
            if (::mkfifoat(dst, name.c_str(), 0600) != 0) return fail(rel, errno);
            const mode_t mode = keep_owner_at(dst, name.c_str(), st);
            if (::fchmodat(dst, name.c_str(), mode, 0) != 0) return fail(rel, errno);
            if (::utimensat(dst, name.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0) return fail(rel, errno);
            return {};
        }
        Fd in(::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.fd < 0) return fail(rel, errno);
        // Made with its mode where the umask leaves it whole (the folder is the copier's alone
        // until it is done), else set after.
        const mode_t made = st.st_mode & 0777;
        // O_EXCL refuses a name that already exists, so no bytes go into a file the copier did not
        // make.
        Fd out(::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, made));
        if (out.fd < 0) return fail(rel, errno);
        auto copied = copy_bytes(in.fd, out.fd, rel);
        if (!copied) return std::unexpected(copied.error());
        add(*copied);
        // The size is known only now; later names of this file add it from the table.
        if (st.st_nlink > 1) links_[std::pair{st.st_dev, st.st_ino}].bytes = *copied;
        const mode_t mode = keep_owner(out.fd, st);
        // Saves a call in the common case: 0644 under umask 022 is already right, while 0664 came
        // out as 0644 and is set here. An unknown umask always leads to the call.
        if ((!umask_ || mode != (made & ~*umask_)) && ::fchmod(out.fd, mode) != 0) return fail(rel, errno);
        // After the last write, which would otherwise move the modification time.
        if (::futimens(out.fd, t) != 0) return fail(rel, errno);
        return {};
    }

    // In the kernel where the file systems allow it, else through a buffer.
    std::expected<uint64_t, std::string> copy_bytes(int in, int out, const std::string& rel) const {
        // Turns false once and stays so for this file. Both ways use the descriptors' own offsets,
        // so the buffer loop goes on exactly where the kernel copy stopped.
        bool kernel = true;
        uint64_t total = 0;
        for (;;) {
            if (kernel) {
                // The null offsets make the call read and advance the descriptors' positions. It
                // may copy less than the 1 GiB asked for, so only 0 means the end.
                const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
                if (n > 0) {
                    total += static_cast<uint64_t>(n);
                    continue;
                }
                if (n == 0) return total;
                if (errno == EINTR) continue;
                if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
                    kernel = false;
                    continue;
                }
                return fail(rel, errno);
            }
            char buf[64 << 10];
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n == 0) return total;
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(rel, errno);
            }
            // write may take fewer bytes than offered; the rest is offered again from buf + done.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return fail(rel, errno);
                done += w;
            }
            total += static_cast<uint64_t>(n);
        }
    }

    // Stops at UINT64_MAX instead of wrapping: the test compares n with the room left, so the
    // check itself cannot overflow.
    void add(uint64_t n) { bytes_ = n > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + n; }

    std::string from_;
    const std::atomic<bool>* cancel_;
    std::optional<Owner> owner_;
    std::optional<mode_t> umask_;
    int root_ = -1;
    std::pair<dev_t, ino_t> root_id_{};
    uint64_t bytes_ = 0;
    struct Copied {
        std::string path;  // relative to the copy's root
        uint64_t bytes;
    };
    // Keyed by device and inode together, since an inode number is unique only within one file
    // system.
    std::map<std::pair<dev_t, ino_t>, Copied> links_;
};

}  // namespace

std::expected<uint64_t, std::string> copy_tree(const fs::path& from, const fs::path& to, const std::atomic<bool>* cancel,
                                               std::optional<Owner> owner) {
    return Copier(from.string(), cancel, owner).run(to);
}

}  // namespace mw_compute::runner
