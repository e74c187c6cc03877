// Expansion of hostile workflow files. Input: files separated by lines "--- <name>"; the first
// part is the triggering workflow, the others lie beside it for calls and composite actions.
// Whatever the files say, expansion ends within its bounds and an accepted result is ordered.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "mw_workflow/workflow_expand.hpp"
#include "mw_core/log.hpp"

namespace wf = mw_compute::workflow;
namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("mw-fuzz-expand-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::atexit([] { std::error_code ec; fs::remove_all(fs::temp_directory_path() / ("mw-fuzz-expand-" + std::to_string(::getpid())), ec); });
        return d;
    }();
    return dir;
}

// Only plain names stay inside the scratch folder.
bool plain_name(std::string_view n) {
    if (n.empty() || n.size() > 64 || n == "." || n == "..") return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (mw_core::log::init_from_env(), true);
    (void)quiet;
    const fs::path repo = scratch() / "repo";
    const fs::path dir = repo / "marrowfen/workflows";
    std::error_code ec;
    fs::remove_all(repo, ec);
    fs::create_directories(dir);

    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string name = "ci.yml";
    for (size_t start = 0;;) {
        size_t sep = text.find("\n--- ", start);
        std::string_view part = text.substr(start, sep == std::string_view::npos ? text.npos : sep - start);
        if (plain_name(name)) std::ofstream(dir / name, std::ios::binary) << part;
        if (sep == std::string_view::npos) break;
        size_t eol = text.find('\n', sep + 5);
        name = std::string(text.substr(sep + 5, eol == std::string_view::npos ? text.npos : eol - sep - 5));
        if (eol == std::string_view::npos) break;
        start = eol + 1;
    }

    auto workflow = wf::parse_workflow_file(dir / "ci.yml");
    if (!workflow) return 0;
    auto jobs = wf::resolve_and_expand_with_secrets(*workflow, {{"TOKEN", "t"}}, std::nullopt);
    if (!jobs) return 0;
    if (jobs->size() > wf::kMaxExpandedJobs) std::abort();
    size_t steps = 0;
    for (const auto& j : *jobs) {
        steps += j.config.steps.size();
        if (j.config.timeout_secs < 60) std::abort();
    }
    if (steps > wf::kMaxExpandedSteps) std::abort();
    auto ordered = wf::order_jobs(*jobs);
    if (!ordered) return 0;
    std::set<std::string> seen;
    for (const auto& j : *ordered) {
        for (const auto& need : j.needs)
            if (!seen.contains(need)) std::abort();
        if (!seen.insert(j.id).second) std::abort();
    }
    return 0;
}
