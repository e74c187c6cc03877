#include "job_cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

namespace mw_compute::local {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

bool has_token(std::string_view list, std::string_view token, char sep) {
    for (const auto& t : split(list, sep))
        if (t == token) return true;
    return false;
}

// The folder of the daemon's own group in the hierarchy that holds `controller` ("" for
// cgroup2); empty when there is none.
fs::path own_group(std::string_view controller) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    fs::path mount_point, mount_root;
    while (std::getline(mounts, line)) {
        const auto fields = split(line, ' ');
        size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 3 >= fields.size() || fields.size() < 5) continue;
        const std::string& type = fields[dash + 1];
        const bool match = controller.empty() ? type == "cgroup2" : type == "cgroup" && has_token(fields[dash + 3], controller, ',');
        if (!match) continue;
        mount_root = fields[3];
        mount_point = fields[4];
        break;
    }
    if (mount_point.empty()) return {};
    std::ifstream groups("/proc/self/cgroup");
    while (std::getline(groups, line)) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string_view names = std::string_view(line).substr(first + 1, second - first - 1);
        const bool match = controller.empty() ? line.starts_with("0::") : has_token(names, controller, ',');
        if (!match) continue;
        const fs::path path = line.substr(second + 1);
        const fs::path rel = path.lexically_relative(mount_root);
        if (rel.empty() || *rel.begin() == "..") return {};
        return (mount_point / rel).lexically_normal();
    }
    return {};
}

bool write_file(const fs::path& p, std::string_view text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The count under `key` in a flat keyed file ("max 3"); 0 when missing.
uint64_t keyed_count(const fs::path& file, std::string_view key) {
    std::ifstream in(file);
    std::string k;
    uint64_t v = 0;
    while (in >> k >> v)
        if (k == key) return v;
    return 0;
}

std::string group_name(std::string_view job_id) {
    static std::atomic<uint64_t> counter{0};
    std::string name = "marrowfen-job-";
    for (char c : job_id.substr(0, 48)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        name += keep ? c : '_';
    }
    return fmt::format("{}-{}-{}", name, ::getpid(), counter.fetch_add(1));
}

}  // namespace

JobCgroup JobCgroup::create(std::string_view job_id, uint64_t memory_bytes, uint64_t max_processes) {
    JobCgroup g;
    g.memory_bytes_ = memory_bytes;
    g.max_processes_ = max_processes;
    const std::string name = group_name(job_id);
    auto make = [&](const fs::path& parent) -> fs::path {
        if (parent.empty()) return {};
        const fs::path dir = parent / name;
        if (::mkdir(dir.c_str(), 0755) != 0) return {};
        g.dirs_.push_back(dir);
        return dir;
    };
    auto join = [&](const fs::path& dir) {
        const int fd = ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) g.procs_fds_.push_back(fd);
        return fd >= 0;
    };

    // cgroup2 first, where the daemon's group hands the controllers down.
    const fs::path unified = own_group("");
    std::string handed;
    if (!unified.empty()) std::getline(std::ifstream(unified / "cgroup.subtree_control"), handed);
    const bool v2_memory = memory_bytes && has_token(handed, "memory", ' ');
    const bool v2_pids = max_processes && has_token(handed, "pids", ' ');
    if (v2_memory || v2_pids) {
        if (const fs::path dir = make(unified); !dir.empty()) {
            bool ok = true;
            if (v2_memory) {
                ok = write_file(dir / "memory.max", std::to_string(memory_bytes));
                write_file(dir / "memory.swap.max", "0");
                if (ok) g.memory_events_ = dir / "memory.events";
            }
            if (ok && v2_pids) {
                ok = write_file(dir / "pids.max", std::to_string(max_processes));
                if (ok) g.pids_events_ = dir / "pids.events";
            }
            if (!ok || !join(dir)) return JobCgroup{};
        }
    }
    if (memory_bytes && !g.memory_events_) {
        if (const fs::path dir = make(own_group("memory")); !dir.empty()) {
            if (write_file(dir / "memory.limit_in_bytes", std::to_string(memory_bytes)) && join(dir)) {
                // Without swap of its own: the bound is of memory, not of memory and swap apart.
                write_file(dir / "memory.memsw.limit_in_bytes", std::to_string(memory_bytes));
                g.memory_events_ = dir / "memory.oom_control";
            }
        }
    }
    if (max_processes && !g.pids_events_) {
        if (const fs::path dir = make(own_group("pids")); !dir.empty()) {
            if (write_file(dir / "pids.max", std::to_string(max_processes)) && join(dir)) g.pids_events_ = dir / "pids.events";
        }
    }
    return g;
}

JobCgroup::JobCgroup(JobCgroup&& other) noexcept
    : dirs_(std::move(other.dirs_)),
      procs_fds_(std::move(other.procs_fds_)),
      memory_events_(std::move(other.memory_events_)),
      pids_events_(std::move(other.pids_events_)),
      memory_bytes_(other.memory_bytes_),
      max_processes_(other.max_processes_) {
    other.dirs_.clear();
    other.procs_fds_.clear();
}

JobCgroup::~JobCgroup() {
    for (int fd : procs_fds_) ::close(fd);
    // Empty once the job's namespace is gone; the kernel may take a moment to let it go.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it)
        for (int tries = 0; ::rmdir(it->c_str()) != 0 && errno == EBUSY && tries < 100; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::optional<std::string> JobCgroup::breach() const {
    if (memory_events_ && keyed_count(*memory_events_, "oom_kill") > 0)
        return fmt::format("memory limit of {} MB reached", memory_bytes_ >> 20);
    if (pids_events_ && keyed_count(*pids_events_, "max") > 0)
        return fmt::format("process limit of {} reached", max_processes_);
    return std::nullopt;
}

}  // namespace mw_compute::local
