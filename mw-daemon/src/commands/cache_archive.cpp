// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// Two passes over the archive: the first reads every header and refuses the archive as a whole
// when one member could lead out of the target; only then does the second write. The writer
// also refuses to go through symbolic links already on disk, so a link left in the target by an
// earlier step cannot carry a member outside either.
#include "cache_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "mw_core/sanitize.hpp"

namespace marrowfen::commands {

namespace {

namespace fs = std::filesystem;

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;
using Writer = std::unique_ptr<archive, WriteCloser>;

std::unexpected<ArchiveError> refused(std::string message) { return mw_core::fail(ArchiveFailure::Refused, std::move(message)); }

std::unexpected<ArchiveError> failed(std::string message) { return mw_core::fail(ArchiveFailure::Failed, std::move(message)); }

std::string shown(std::string_view name) { return "\"" + mw_core::sanitize_log(name) + "\""; }

std::string error_of(archive* a) {
    const char* e = archive_error_string(a);
    return e ? mw_core::sanitize_log(e) : std::string("unknown error");
}

std::expected<Reader, ArchiveError> open_reader(const fs::path& file) {
    Reader r(archive_read_new());
    if (!r) return failed("out of memory");
    archive_read_support_filter_gzip(r.get());
    archive_read_support_format_tar(r.get());
    if (archive_read_open_filename(r.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
        return failed("cannot read the archive: " + error_of(r.get()));
    return r;
}

std::vector<std::string_view> parts_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        auto slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        auto part = text.substr(start, slash - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = slash + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string_view>& parts) {
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// A member name as a path below the target ("" for the target itself).
std::expected<std::string, ArchiveError> member_path(const char* raw) {
    if (!raw || !*raw) return refused("a member without a name");
    std::string_view name(raw);
    if (name.front() == '/') return refused("member " + shown(name) + " has an absolute name");
    auto parts = parts_of(name);
    for (auto p : parts)
        if (p == "..") return refused("member " + shown(name) + " climbs out with \"..\"");
    return joined(parts);
}

// A link's target is read from the link's own folder: it may first climb, never past the target
// folder, and then only descend. A ".." after a descent could step back up through another link.
bool link_stays_inside(std::string_view link_path, std::string_view link_target) {
    if (link_target.empty() || link_target.front() == '/') return false;
    size_t depth = parts_of(link_path).size() - 1;
    size_t up = 0;
    bool descended = false;
    for (auto p : parts_of(link_target)) {
        if (p != "..") {
            descended = true;
            continue;
        }
        if (descended || ++up > depth) return false;
    }
    return true;
}

bool beneath_link(const std::string& path, const std::set<std::string, std::less<>>& links) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (links.contains(std::string_view(path).substr(0, slash))) return true;
    return links.contains(path);
}

// The first pass: every member's path below the target, or the reason the archive is refused.
std::expected<std::vector<std::string>, ArchiveError> check_members(const fs::path& file) {
    auto r = open_reader(file);
    if (!r) return std::unexpected(r.error());
    std::vector<std::string> paths;
    std::set<std::string, std::less<>> links;
    std::set<std::string, std::less<>> files;
    uint64_t unpacked = 0;
    archive_entry* e = nullptr;
    while (true) {
        int rc = archive_read_next_header(r->get(), &e);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return failed("cannot read the archive: " + error_of(r->get()));
        // Counted from the headers, before any byte is unpacked: a small archive of zeros could
        // otherwise fill the disk, and one of empty names its inodes.
        if (paths.size() >= kMaxArchiveMembers)
            return refused(fmt::format("the archive has more than {} members", kMaxArchiveMembers));
        if (const auto size = archive_entry_size(e); size > 0) {
            unpacked += static_cast<uint64_t>(size);
            if (unpacked > kMaxUnpackedBytes)
                return refused(fmt::format("the archive unpacks to more than {} bytes", kMaxUnpackedBytes));
        }
        const char* raw = archive_entry_pathname(e);
        auto path = member_path(raw);
        if (!path) return std::unexpected(path.error());
        const std::string name = shown(raw);
        if (beneath_link(*path, links)) return refused("member " + name + " lies beneath a symbolic link");
        const char* hard = archive_entry_hardlink(e);
        const auto type = archive_entry_filetype(e);
        if (path->empty() && (hard || type != AE_IFDIR)) return refused("member " + name + " replaces the target folder");
        if (hard) {
            auto to = member_path(hard);
            if (!to || !files.contains(*to))
                return refused("hard link " + name + " points to " + shown(hard) + ", not a file of the archive");
            files.insert(*path);
        } else if (type == AE_IFLNK) {
            const char* to = archive_entry_symlink(e);
            if (!to || !link_stays_inside(*path, to))
                return refused("symbolic link " + name + " points out of the folder to " + shown(to ? to : ""));
            links.insert(*path);
            // A later hard link to this path would copy the link itself into another folder, where
            // its target means something else.
            files.erase(*path);
        } else if (type == AE_IFREG) {
            files.insert(*path);
        } else if (type != AE_IFDIR) {
            return refused("member " + name + " is a device, fifo or socket");
        } else {
            files.erase(*path);
        }
        paths.push_back(std::move(*path));
    }
    return paths;
}

// Changes the working folder for the writer, whose secure checks work only on relative names,
// and goes back on every way out.
class WorkingFolder {
public:
    explicit WorkingFolder(const fs::path& to) : back_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        entered_ = back_ >= 0 && ::chdir(to.c_str()) == 0;
    }
    ~WorkingFolder() {
        if (back_ < 0) return;
        if (entered_) (void)::fchdir(back_);
        ::close(back_);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    bool entered() const { return entered_; }

private:
    int back_;
    bool entered_ = false;
};

std::expected<void, ArchiveError> copy_data(archive* in, archive* out) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        int rc = archive_read_data_block(in, &buf, &size, &offset);
        if (rc == ARCHIVE_EOF) return {};
        if (rc < ARCHIVE_WARN) return failed("cannot read the archive: " + error_of(in));
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return failed(error_of(out));
    }
}

}  // namespace

std::expected<void, ArchiveError> extract_cache_archive(const fs::path& archive_file, const fs::path& target) {
    auto checked = check_members(archive_file);
    if (!checked) return std::unexpected(checked.error());
    const fs::path file = fs::absolute(archive_file);
    auto r = open_reader(file);
    if (!r) return std::unexpected(r.error());
    Writer w(archive_write_disk_new());
    if (!w) return failed("out of memory");
    archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    WorkingFolder in(target);
    if (!in.entered()) return failed("cannot enter " + mw_core::sanitize_log(target.string()));
    archive_entry* e = nullptr;
    for (size_t i = 0;; ++i) {
        int rc = archive_read_next_header(r->get(), &e);
        if (rc == ARCHIVE_EOF) {
            if (i != checked->size()) return failed("the archive changed while it was unpacked");
            break;
        }
        if (rc < ARCHIVE_WARN) return failed("cannot read the archive: " + error_of(r->get()));
        // The second reading must give the names the first one checked.
        auto path = member_path(archive_entry_pathname(e));
        if (i >= checked->size() || !path || *path != (*checked)[i])
            return failed("the archive changed while it was unpacked");
        if (path->empty()) continue;  // the target folder itself keeps its own mode and times
        archive_entry_set_pathname(e, path->c_str());
        if (const char* hard = archive_entry_hardlink(e)) {
            auto to = member_path(hard);
            if (!to) return std::unexpected(to.error());
            archive_entry_set_hardlink(e, to->c_str());
        }
        if (archive_write_header(w.get(), e) < ARCHIVE_WARN)
            return failed(fmt::format("cannot write {}: {}", shown(*path), error_of(w.get())));
        if (archive_entry_size(e) > 0)
            if (auto copied = copy_data(r->get(), w.get()); !copied) return copied;
        if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN)
            return failed(fmt::format("cannot write {}: {}", shown(*path), error_of(w.get())));
    }
    if (archive_write_close(w.get()) < ARCHIVE_WARN) return failed(error_of(w.get()));
    return {};
}

}  // namespace marrowfen::commands
#pragma GCC diagnostic pop
