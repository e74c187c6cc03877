// What a job's root holds: the machine's paths shown and hidden, each resolved as the kernel
// resolves it.
#include "job_sandbox_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

namespace mw_compute::local {

using namespace sandbox;

namespace {

namespace fs = std::filesystem;


size_t depth(const fs::path& p) { return static_cast<size_t>(std::distance(p.begin(), p.end())); }

}  // namespace

// The path with every link followed, as the kernel resolves it in one walk (every job resolves a
// dozen); `missing` says whether a path that is not there gets its existing part resolved
// (otherwise: empty).
fs::path sandbox::resolved(const fs::path& p, bool missing) {
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    if (ec) return {};
    if (const int fd = ::open(abs.c_str(), O_PATH | O_CLOEXEC); fd >= 0) {
        char buf[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        ::close(fd);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') return fs::path(std::string(buf, static_cast<size_t>(n)));
    } else if (!missing && errno == ENOENT) {
        return {};
    }
    auto c = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : c;
}

bool sandbox::at_or_below(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
        if (bi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *bi) return false;
    }
    return true;
}

fs::path program_folder_in_job(const fs::path& own) {
    return at_or_below(own, "/tmp") ? fs::path("/run/marrowfen/bin") : own;
}

const std::vector<fs::path>& system_folders() {
    static const std::vector<fs::path> folders = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"};
    return folders;
}

namespace {

// Whether anyone may read the entry (and enter it, for a folder): what only its owner or group
// may read (shadow, private keys) is not for a job.
bool open_to_all(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return (st.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
    return (st.st_mode & S_IROTH) != 0;
}

// The entries of /etc, to two levels deep, that not everyone may read.
void closed_entries(const fs::path& dir, int levels, std::vector<fs::path>& out) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (!open_to_all(st))
            out.push_back(it->path());
        else if (S_ISDIR(st.st_mode) && levels > 1)
            closed_entries(it->path(), levels - 1, out);
    }
}

// The same, kept for a moment: every job asks, and a scan is a thousand calls. A change of the
// folder itself (an entry added or removed) makes it scan again at once.
std::vector<fs::path> closed_entries_cached(const fs::path& dir) {
    using Clock = std::chrono::steady_clock;
    struct Cached {
        fs::path dir;
        struct timespec mtime{};
        Clock::time_point at{};
        std::vector<fs::path> entries;
    };
    static std::mutex mu;
    static Cached cache;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return {};
    const auto now = Clock::now();
    {
        std::lock_guard lock(mu);
        if (cache.dir == dir && cache.mtime.tv_sec == st.st_mtim.tv_sec && cache.mtime.tv_nsec == st.st_mtim.tv_nsec &&
            now - cache.at < std::chrono::seconds(2))
            return cache.entries;
    }
    std::vector<fs::path> found;
    closed_entries(dir, 2, found);
    std::lock_guard lock(mu);
    cache = Cached{dir, st.st_mtim, now, found};
    return found;
}

// The system's entries, each shown once at its own path (a link as the same link): what they show
// goes to `shown` as resolved, and what in /etc not everyone may read to `closed`. Gives the
// paths placed.
std::set<fs::path> show_system(const std::vector<fs::path>& system, std::vector<SandboxMount>& out,
                               std::vector<fs::path>& shown, std::vector<fs::path>& closed) {
    using K = SandboxMount::Kind;
    std::set<fs::path> placed;
    for (const auto& entry : system) {
        const fs::path p = entry.lexically_normal();
        if (!p.is_absolute() || p == p.root_path() || !placed.insert(p).second) continue;
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(p, ec);
            if (!ec) out.push_back({K::Link, p, target});
            continue;
        }
        out.push_back({K::System, p, p});
        const fs::path real = resolved(p);
        shown.push_back(real);
        if (S_ISDIR(st.st_mode) && real == "/etc") {
            auto found = closed_entries_cached(p);
            closed.insert(closed.end(), found.begin(), found.end());
        }
    }
    return placed;
}

}  // namespace

std::vector<SandboxMount> sandbox_mounts(const SandboxLayout& layout, const fs::path& own) {
    using K = SandboxMount::Kind;
    const fs::path job_dir = resolved(layout.job_dir);
    std::vector<SandboxMount> out;
    std::vector<fs::path> shown, closed;
    const std::set<fs::path> placed = show_system(layout.system, out, shown, closed);
    // A resolver's configuration that /etc only links to (as systemd-resolved's under /run) is
    // shown too, so that names resolve for a job with network access.
    const auto is_shown = [&](const fs::path& p) {
        return std::any_of(shown.begin(), shown.end(), [&](const fs::path& s) { return at_or_below(p, s); });
    };
    if (placed.count("/etc")) {
        std::error_code ec;
        if (fs::is_symlink("/etc/resolv.conf", ec)) {
            const fs::path target = fs::canonical("/etc/resolv.conf", ec);
            if (!ec && fs::is_regular_file(target, ec) && !is_shown(target)) {
                out.push_back({K::System, target, target});
                shown.push_back(target);
            }
        }
    }
    out.insert(out.end(), {{K::Dev, "/dev"}, {K::Proc, "/proc"}, {K::Tmpfs, "/tmp"}});
    // The folder of this program (first on the jobs' PATH: they run its command line).
    const fs::path own_in_job = own.empty() ? own : program_folder_in_job(own);
    if (!own.empty() && !is_shown(own)) {
        out.push_back({K::OwnFolder, own_in_job, own});
        shown.push_back(own);
    }
    // A path of the machine as the job sees it (within the program's folder, where it is shown
    // elsewhere).
    const auto in_job = [&](const fs::path& p) {
        if (own.empty() || own_in_job == own || !at_or_below(p, own)) return p;
        return own_in_job / p.lexically_relative(own);
    };
    // Hidden folders and files, only where something shown holds them.
    std::vector<fs::path> folders, files;
    std::set<fs::path> seen;
    for (const auto& h : layout.hidden) {
        if (h.empty()) continue;
        // A hidden path that is not there has nothing to hide.
        const fs::path p = resolved(h, false);
        if (p.empty() || p == p.root_path() || at_or_below(p, job_dir) || !is_shown(p)) continue;
        closed.push_back(p);
    }
    for (const auto& p : closed) {
        if (!seen.insert(p).second) continue;
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) continue;
        (S_ISDIR(st.st_mode) ? folders : files).push_back(p);
    }
    // Outer folders first: a tmpfs mounted later would cover one inside it. What lies inside a
    // hidden folder is hidden with it: a cover there would lie on nothing (or on a folder made
    // later, for the job's own, as when the job folders lie in the hidden data folder).
    std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return depth(a) < depth(b); });
    std::vector<fs::path> outer;
    const auto inside_hidden = [&](const fs::path& p) {
        return std::any_of(outer.begin(), outer.end(), [&](const fs::path& o) { return at_or_below(p, o); });
    };
    for (const auto& f : folders) {
        if (inside_hidden(f)) continue;
        outer.push_back(f);
        out.push_back({K::HideFolder, in_job(f)});
    }
    for (const auto& f : files)
        if (!inside_hidden(f)) out.push_back({K::HideFile, in_job(f), "/dev/null"});
    out.push_back({K::JobFolder, job_dir, job_dir});
    if (layout.view) out.push_back({K::View, resolved(layout.view->second), resolved(layout.view->first)});
    return out;
}

fs::path find_on_path(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string_view dirs = "/usr/bin:/bin";
    for (const auto& e : env)
        if (e.starts_with("PATH=")) dirs = std::string_view(e).substr(5);
    for (;;) {
        const auto colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            struct stat st{};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return fs::path("/bin") / name;
}

}  // namespace mw_compute::local
