#include "job_sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

namespace mw_compute::local {
namespace {

namespace fs = std::filesystem;

// Runs the command, waits for it and writes how it ended: the program beside this one, as the
// sandbox's first process, or perl (always on Debian) under bubblewrap's own where it is missing.
constexpr const char* kReaperProgram = "marrowfen-job-reaper";
constexpr const char* kPerlReaper =
    "my $s = shift; my $p = fork; exit 127 unless defined $p;"
    "if (!$p) { exec { $ARGV[0] } @ARGV; exit 127 }"
    "waitpid($p, 0); my $w = $?;"
    "if (open(my $f, '>', $s)) { print $f (($w & 127) ? 'signal ' . ($w & 127) : 'exit ' . ($w >> 8)); close $f }"
    "exit(($w & 127) ? 128 + ($w & 127) : $w >> 8);";

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    if (ec) return {};
    auto c = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : c;
}

bool at_or_below(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
        if (bi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *bi) return false;
    }
    return true;
}

struct Reaper {
    std::vector<std::string> command;
    bool as_pid_1 = false;  // it stands in for bubblewrap's own first process
};

const Reaper& reaper() {
    static const Reaper found = [] {
        std::error_code ec;
        const fs::path own = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            const fs::path beside = own.parent_path() / kReaperProgram;
            if (::access(beside.c_str(), X_OK) == 0) return Reaper{{beside.string()}, true};
        }
        return Reaper{{"perl", "-e", kPerlReaper}, false};
    }();
    return found;
}

// The folder of the running program, as the kernel knows it; empty when it cannot tell or when
// it is the root.
fs::path program_folder() {
    static const fs::path found = [] {
        std::error_code ec;
        const fs::path own = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return fs::path{};
        const fs::path dir = own.parent_path();
        return dir == dir.root_path() ? fs::path{} : dir;
    }();
    return found;
}

size_t depth(const fs::path& p) { return static_cast<size_t>(std::distance(p.begin(), p.end())); }

}  // namespace

std::vector<std::string> sandbox_args(const SandboxLayout& layout, const fs::path& cwd,
                                      const std::vector<std::string>& command) {
    const fs::path job_dir = resolved(layout.job_dir);
    std::vector<fs::path> folders, files;
    std::set<fs::path> seen;
    for (const auto& h : layout.hidden) {
        if (h.empty()) continue;
        const fs::path p = resolved(h);
        if (p.empty() || p == p.root_path() || at_or_below(p, job_dir) || !seen.insert(p).second) continue;
        std::error_code ec;
        const auto st = fs::status(p, ec);
        if (ec || !fs::exists(st)) continue;
        (fs::is_directory(st) ? folders : files).push_back(p);
    }
    // Outer folders first: a tmpfs mounted later would cover one inside it.
    std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return depth(a) < depth(b); });

    std::vector<std::string> a = {"--die-with-parent", "--unshare-pid", "--new-session", "--cap-drop", "ALL",
                                  "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"};
    // The folder of this program stays visible, also when it lies under /tmp: jobs run its
    // command line (it is first on their PATH) and the reaper beside it. Hidden folders and files
    // are mounted after it, so they still cover anything of the node inside it.
    if (const fs::path own = program_folder(); !own.empty())
        a.insert(a.end(), {"--ro-bind", own.string(), own.string()});
    for (const auto& f : folders) a.insert(a.end(), {"--tmpfs", f.string()});
    for (const auto& f : files) a.insert(a.end(), {"--ro-bind", "/dev/null", f.string()});
    a.insert(a.end(), {"--bind", job_dir.string(), job_dir.string()});
    if (layout.view) a.insert(a.end(), {"--ro-bind", layout.view->first.string(), resolved(layout.view->second).string()});
    a.insert(a.end(), {"--chdir", cwd.string()});
    if (reaper().as_pid_1) a.push_back("--as-pid-1");
    a.push_back("--");
    a.insert(a.end(), reaper().command.begin(), reaper().command.end());
    a.push_back((job_dir / kExitStatusFile).string());
    a.insert(a.end(), command.begin(), command.end());
    return a;
}

std::vector<std::string> reaper_command() { return reaper().command; }
std::vector<std::string> perl_reaper_command() { return {"perl", "-e", kPerlReaper}; }

std::optional<ShellEnd> parse_exit_status(std::string_view text) {
    ShellEnd end;
    if (text.starts_with("exit ")) text.remove_prefix(5);
    else if (text.starts_with("signal ")) {
        text.remove_prefix(7);
        end.signaled = true;
    } else
        return std::nullopt;
    auto r = std::from_chars(text.data(), text.data() + text.size(), end.code);
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
    return end;
}

}  // namespace mw_compute::local
