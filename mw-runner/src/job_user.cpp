#include "job_user.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

namespace mw_compute::local {
namespace {

namespace fs = std::filesystem;

std::mutex g_mu;
std::set<uint32_t> g_held;
uint32_t g_next = 0;  // offset in the range of the next id to try

std::optional<uint32_t> number(std::string_view text) {
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The ids of the third field of an account or group file ("name:x:id:…").
void ids_of_database(const fs::path& file, std::set<uint32_t>& out) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name, password, id;
        if (std::getline(fields, name, ':') && std::getline(fields, password, ':') && std::getline(fields, id, ':'))
            if (auto v = number(id)) out.insert(*v);
    }
}

// The subordinate ranges ("owner:first:count") that meet the job range.
void ranges_of(const fs::path& file, std::vector<std::pair<uint64_t, uint64_t>>& out) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string owner, first, count;
        if (!std::getline(fields, owner, ':') || !std::getline(fields, first, ':') || !std::getline(fields, count)) continue;
        const auto f = number(first), c = number(count);
        if (f && c) out.emplace_back(*f, uint64_t{*f} + *c);
    }
}

bool in_job_range(uint32_t id) { return id >= kJobIdFirst && id - kJobIdFirst < kJobIdCount; }

// The job-range ids among the numbers after the colon of one status line.
void job_ids_of_line(std::string_view line, std::set<uint32_t>& out) {
    line.remove_prefix(line.find(':') + 1);
    while (!line.empty()) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const size_t end = std::min(line.find_first_of(" \t"), line.size());
        if (auto v = number(line.substr(0, end)); v && in_job_range(*v)) out.insert(*v);
        line.remove_prefix(end);
    }
}

// Every uid and gid (real, effective, saved, file system, supplementary) of a running process
// that falls in the job range. Runs before every job, over every process of the machine: one
// open and one read each, relative to the folder.
void ids_of_processes(const fs::path& proc, std::set<uint32_t>& out) {
    DIR* dir = ::opendir(proc.c_str());
    if (!dir) return;
    const int base = ::dirfd(dir);
    std::string text;
    char buf[4096];
    while (const dirent* e = ::readdir(dir)) {
        if (!number(e->d_name)) continue;
        const std::string status = std::string(e->d_name) + "/status";
        const int fd = ::openat(base, status.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // ended meanwhile
        text.clear();
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            // The kernel hands the whole file to a read that has room for it.
            if (static_cast<size_t>(n) < sizeof buf || text.size() > (1u << 20)) break;
        }
        ::close(fd);
        for (std::string_view rest = text; !rest.empty();) {
            const size_t nl = std::min(rest.find('\n'), rest.size());
            const std::string_view line = rest.substr(0, nl);
            if (line.starts_with("Uid:") || line.starts_with("Gid:") || line.starts_with("Groups:"))
                job_ids_of_line(line, out);
            rest.remove_prefix(std::min(nl + 1, rest.size()));
        }
    }
    ::closedir(dir);
}

}  // namespace

JobUser::~JobUser() {
    if (!held_) return;
    std::lock_guard lock(g_mu);
    g_held.erase(id_);
}

std::expected<JobUser, std::string> JobUser::take(const fs::path& etc, const fs::path& proc) {
    std::set<uint32_t> used;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ids_of_database(etc / "passwd", used);
    ids_of_database(etc / "group", used);
    ranges_of(etc / "subuid", ranges);
    ranges_of(etc / "subgid", ranges);
    ids_of_processes(proc, used);
    std::lock_guard lock(g_mu);
    for (uint32_t tried = 0; tried < kJobIdCount; ++tried) {
        const uint32_t id = kJobIdFirst + (g_next + tried) % kJobIdCount;
        if (used.count(id) || g_held.count(id)) continue;
        bool subordinate = false;
        for (const auto& [first, end] : ranges) subordinate = subordinate || (id >= first && id < end);
        if (subordinate) continue;
        g_next = (g_next + tried + 1) % kJobIdCount;
        g_held.insert(id);
        return JobUser(id);
    }
    return std::unexpected(std::string("no free user id for the job"));
}

}  // namespace mw_compute::local
