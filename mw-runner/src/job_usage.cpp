/*
 * Sums the CPU ticks and resident pages of a process and its descendants from /proc, and turns a
 * series of such sums into peak figures for a job. sample_tree keeps no state between calls.
 * JobUsage holds the peaks so far and one open CPU window, which observe closes and reopens as
 * samples arrive. finish then raises the peaks with totals for the whole run, so figures is
 * complete only after it.
 */
#include "job_usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mw_compute::local {
namespace {

// A read error ends the loop just as end of file does, so the text may be short or empty;
// read_stat catches that by counting fields.
std::optional<std::string> read_small(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > 64 * 1024) break;
    }
    ::close(fd);
    return out;
}

struct Stat {
    int ppid = 0;
    uint64_t cpu_ticks = 0;
    uint64_t rss_pages = 0;
};

// Fields of /proc/<pid>/stat after the command's closing parenthesis: state (3), ppid (4), …,
// utime (14), stime (15), cutime (16), cstime (17), …, rss (24).
std::optional<Stat> read_stat(int pid) {
    auto text = read_small("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // The command may itself contain spaces and parentheses, as in "7 (a) b) S 1", so only the
    // last ')' marks where the fixed fields begin.
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    std::vector<std::string_view> fields;
    while (!rest.empty() && fields.size() < 24) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto sp = rest.find(' ');
        fields.push_back(rest.substr(0, sp));
        rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp);
    }
    // Field 24 sits at index 21, so 22 entries are the least that num(24) can read.
    if (fields.size() < 22) return std::nullopt;
    // num(4) reads fields[1]. Text that is not a number leaves 0.
    auto num = [&](size_t field) -> int64_t {  // 1-based field number of the whole line
        int64_t v = 0;
        const auto f = fields[field - 3];
        std::from_chars(f.data(), f.data() + f.size(), v);
        return v;
    };
    Stat s;
    s.ppid = static_cast<int>(num(4));
    // A reaped child has left /proc and counts only through its parent's cutime and cstime, while
    // a living one counts through its own entry. Negative values become 0 because the cast would
    // make them huge.
    for (size_t f : {14, 15, 16, 17}) s.cpu_ticks += static_cast<uint64_t>(std::max<int64_t>(num(f), 0));
    s.rss_pages = static_cast<uint64_t>(std::max<int64_t>(num(24), 0));
    return s;
}

}  // namespace

std::optional<TreeSample> sample_tree(int leader) {
    auto lead = read_stat(leader);
    if (!lead) return std::nullopt;
    // Every process's parent, to find the leader's descendants; one pass over /proc.
    std::unordered_map<int, std::vector<std::pair<int, Stat>>> children;
    if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
            int pid = 0;
            const std::string_view name(e->d_name);
            const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc() || end != name.data() + name.size() || pid == leader) continue;
            // A process that ended since the folder was listed has no stat to read and is left
            // out.
            if (auto s = read_stat(pid)) children[s->ppid].emplace_back(pid, *s);
        }
        ::closedir(d);
    }
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    TreeSample out;
    std::vector<std::pair<int, Stat>> todo = {{leader, *lead}};
    while (!todo.empty()) {
        // Copied, not referenced: pop_back destroys the element.
        const auto [pid, s] = todo.back();
        todo.pop_back();
        out.cpu_ticks += s.cpu_ticks;
        out.rss_bytes += s.rss_pages * page;
        ++out.processes;
        if (auto it = children.find(pid); it != children.end()) {
            todo.insert(todo.end(), it->second.begin(), it->second.end());
            children.erase(it);  // a pid seen once only, whatever the walk meets
        }
    }
    return out;
}

void JobUsage::observe(const TreeSample& sample, Clock::time_point at) {
    peak_memory_ = std::max(peak_memory_, sample.rss_bytes);
    if (!window_start_) {
        window_start_ = std::pair{sample.cpu_ticks, at};
        return;
    }
    const auto [ticks, since] = *window_start_;
    const auto span = at - since;
    // A look that comes too early leaves the window open, so the next one measures from the same
    // start over a longer span.
    if (span < min_window) return;
    if (sample.cpu_ticks > ticks) {
        static const double tick_secs = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        const double secs = std::chrono::duration<double>(span).count();
        // With 100 ticks a second, 50 more ticks over 0.5 s are 0.5 s of CPU time, so 100 percent;
        // two busy cores give 200.
        const double percent = static_cast<double>(sample.cpu_ticks - ticks) * tick_secs / secs * 100.0;
        if (std::isfinite(percent)) peak_cpu_ = std::max(peak_cpu_, percent);
    }
    // A tree whose time went down lost a process it did not reap: start again from here.
    window_start_ = std::pair{sample.cpu_ticks, at};
}

void JobUsage::finish(uint64_t cpu_usec, uint64_t max_rss_bytes, std::chrono::nanoseconds wall) {
    peak_memory_ = std::max(peak_memory_, max_rss_bytes);
    // The peak is at least the mean over the whole run (a run too short for two looks has only that).
    const double secs = std::chrono::duration<double>(wall).count();
    if (secs > 0) {
        // 3,000,000 µs of CPU over 2 s of wall time give 150 percent.
        const double mean = static_cast<double>(cpu_usec) / 1e6 / secs * 100.0;
        if (std::isfinite(mean)) peak_cpu_ = std::max(peak_cpu_, mean);
    }
}

result::ResourceUsage JobUsage::figures() const {
    // The shift divides by 1,048,576 and rounds down: 1.5 MiB is reported as 1.
    return {.peak_cpu_percent = static_cast<float>(peak_cpu_), .peak_ram_mb = peak_memory_ >> 20, .disk_used_mb = peak_disk_ >> 20};
}

}  // namespace mw_compute::local
