#include "job_user.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

// Every uid and gid (real, effective, saved, file system, supplementary) of a running process.
void ids_of_processes(const fs::path& proc, std::set<uint32_t>& out) {
    DIR* dir = ::opendir(proc.c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        if (!number(e->d_name)) continue;
        std::ifstream in(proc / e->d_name / "status");
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("Uid:") && !line.starts_with("Gid:") && !line.starts_with("Groups:")) continue;
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string w; words >> w;)
                if (auto v = number(w)) out.insert(*v);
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
