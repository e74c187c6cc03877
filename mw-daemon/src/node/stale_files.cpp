#include "node/stale_files.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "mw_core/log.hpp"
#include "mw_runner/job_folder.hpp"
#include "mw_core/sanitize.hpp"

namespace marrowfen::node {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kStaleFilesTarget = "marrowfen::node";

// The temporary beside a file written whole ("<name>.tmp-<random>"), blob uploads
// ("incoming.tmp-<random>") and downloads cut short ("<id>.tmp-partial").
bool is_write_temporary(std::string_view name) { return name.find(".tmp-") != std::string_view::npos; }

bool is_regular(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_regular_file(ec) && !e.is_symlink(ec);
}

bool is_folder(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_directory(ec) && !e.is_symlink(ec);
}

void remove_file(const fs::path& p, StaleSweep& s) {
    std::error_code ec;
    if (fs::remove(p, ec)) {
        ++s.files;
        mw_core::log::debug(kStaleFilesTarget, "Removed stale file {}", mw_core::sanitize_log(p.string()));
    }
}

void remove_folder(const fs::path& p, StaleSweep& s) {
    std::error_code ec;
    if (fs::remove_all(p, ec) > 0 && !ec) {
        ++s.folders;
        mw_core::log::debug(kStaleFilesTarget, "Removed stale folder {}", mw_core::sanitize_log(p.string()));
    }
}

// Write temporaries in `dir` itself, or in the whole tree below it; symbolic links are never
// followed.
void sweep_write_temporaries(const fs::path& dir, bool recursive, StaleSweep& s) {
    std::error_code ec;
    if (!recursive) {
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (is_regular(e) && is_write_temporary(e.path().filename().string())) remove_file(e.path(), s);
        return;
    }
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (is_regular(*it) && is_write_temporary(it->path().filename().string())) found.push_back(it->path());
    for (const auto& p : found) remove_file(p, s);
}

// What a git killed mid-way leaves in a repository: temporary packs and their indexes, the
// quarantine of a push being received, loose objects being written, and the locks that would
// make every later update of the same ref, config or index fail.
void sweep_repository(const fs::path& repo, StaleSweep& s) {
    std::error_code ec;
    fs::path git = repo;
    if (fs::is_directory(repo / ".git", ec)) git = repo / ".git";
    if (!fs::is_directory(git / "objects", ec)) return;
    for (const auto& e : fs::directory_iterator(git / "objects" / "pack", ec)) {
        const auto name = e.path().filename().string();
        if (is_regular(e) && name.starts_with("tmp_")) remove_file(e.path(), s);
    }
    for (const auto& e : fs::directory_iterator(git / "objects", ec)) {
        const auto name = e.path().filename().string();
        if (is_folder(e) && name.starts_with("tmp_objdir-")) {
            remove_folder(e.path(), s);
        } else if (is_folder(e) && name.size() == 2) {
            std::error_code inner;
            for (const auto& o : fs::directory_iterator(e.path(), inner))
                if (is_regular(o) && o.path().filename().string().starts_with("tmp_obj_")) remove_file(o.path(), s);
        }
    }
    for (const char* lock : {"HEAD.lock", "config.lock", "packed-refs.lock", "index.lock", "shallow.lock", "FETCH_HEAD.lock"})
        if (fs::is_regular_file(git / lock, ec)) remove_file(git / lock, s);
    std::vector<fs::path> ref_locks;
    for (auto it = fs::recursive_directory_iterator(git / "refs", ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (is_regular(*it) && it->path().extension() == ".lock") ref_locks.push_back(it->path());
    for (const auto& p : ref_locks) remove_file(p, s);
}

// A browsing mirror's bundle and clone carry these prefixes until the clone is complete and
// takes the entry's own name.
void sweep_browse_cache(const fs::path& cache, StaleSweep& s) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) {
        const auto name = e.path().filename().string();
        if (name.starts_with(".bundle-") && is_regular(e)) remove_file(e.path(), s);
        else if (name.starts_with(".clone-") && is_folder(e)) remove_folder(e.path(), s);
    }
}

// Job folders: the job store starts empty, so no folder under "jobs" belongs to a job this daemon
// will run or report on; a container still writing into one is removed by the Docker sweep.
void sweep_job_folders(const fs::path& jobs, StaleSweep& s) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(jobs, ec))
        if (is_folder(e)) found.push_back(e.path());
    // A job may have locked folders of its own: they are opened up rather than left behind.
    for (const auto& p : found)
        if (mw_compute::runner::remove_job_folder(p)) {
            ++s.folders;
            mw_core::log::debug(kStaleFilesTarget, "Removed stale folder {}", mw_core::sanitize_log(p.string()));
        }
}

// The prompt folders of inference runs ("models/<id>/.runs/<run>"): a run lives no longer than
// the daemon that started it.
void sweep_inference_runs(const fs::path& models, StaleSweep& s) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (const auto& model : fs::directory_iterator(models, ec)) {
        if (!is_folder(model)) continue;
        std::error_code inner;
        for (const auto& run : fs::directory_iterator(model.path() / ".runs", inner))
            if (is_folder(run)) found.push_back(run.path());
    }
    for (const auto& p : found) remove_folder(p, s);
}

}  // namespace

std::size_t remove_dead_daemon_folders(const fs::path& base) {
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        auto name = entry.path().filename().string();
        // "<prefix><pid>-<unique>": the exchange folder and the workflow snapshots.
        std::string_view rest;
        for (std::string_view prefix : {"marrowfen-exchange-", "mf-wf-tree-", "mf-wf-overlay-"})
            if (name.starts_with(prefix)) rest = std::string_view(name).substr(prefix.size());
        if (rest.empty()) continue;
        auto dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        pid_t pid = 0;
        auto [p, perr] = std::from_chars(rest.data(), rest.data() + dash, pid);
        if (perr != std::errc() || p != rest.data() + dash || pid <= 0) continue;
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its daemon may still be running
        std::error_code rec;
        if (fs::remove_all(entry.path(), rec) > 0 && !rec) ++removed;
    }
    return removed;
}

void make_data_folder_private(const fs::path& data) {
    std::error_code ec;
    fs::create_directories(data, ec);
    struct stat st{};
    // Only a folder of this user is changed; a link to one is left to its owner.
    if (::lstat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) != 0 && ::chmod(data.c_str(), st.st_mode & 0700) != 0)
        mw_core::log::warn(kStaleFilesTarget, "Data folder {} could not be made private", mw_core::sanitize_log(data.string()));
}

StaleSweep remove_stale_files(const mw_core::config::Config& config) {
    StaleSweep s;
    const fs::path& data = config.data_dir;
    // The state files sit in the data folder itself and in secrets/; blobs/ holds the store.
    sweep_write_temporaries(data, false, s);
    sweep_write_temporaries(data / "secrets", true, s);
    sweep_write_temporaries(data / "blobs", true, s);
    sweep_browse_cache(data / "network-browse-cache", s);
    sweep_job_folders(data / "jobs", s);
    sweep_inference_runs(data / "models", s);
    for (const auto& repo : config.repos) sweep_repository(repo.path, s);
    std::error_code ec;
    if (auto tmp = fs::temp_directory_path(ec); !ec) s.folders += remove_dead_daemon_folders(tmp);
    if (s.files + s.folders > 0)
        mw_core::log::info(kStaleFilesTarget, "Removed {} stale files and {} stale folders left by an earlier run", s.files, s.folders);
    return s;
}

}  // namespace marrowfen::node
