// Workflow documents from repository files. Input: the text of one workflow file. An accepted
// document keeps the reader's promises; every number's text reads back as the same number. The
// first two lines are also tried as a branch pattern and name, and each line as a cron text and
// an options text.
#include <cstdlib>
#include <string>
#include <string_view>

#include "mw_workflow/workflow.hpp"
#include "mw_core/log.hpp"

namespace wf = mw_compute::workflow;

namespace {

void check_numbers(const wf::YamlValue& v, int depth) {
    if (depth > 200) std::abort();
    if (v.kind == wf::YamlValue::Kind::Number) {
        auto text = wf::yaml_scalar_string(v);
        if (!text) std::abort();
        auto again = wf::parse_yaml(*text);
        if (!again || !(*again == v)) std::abort();
    }
    for (const auto& i : v.items) check_numbers(i, depth + 1);
    for (const auto& [k, x] : v.entries) check_numbers(k, depth + 1), check_numbers(x, depth + 1);
}

void check_relative(const std::optional<std::string>& dir) {
    if (!dir) return;
    if (dir->empty() || dir->front() == '/' || *dir == ".." || dir->starts_with("../") ||
        dir->find("/../") != std::string::npos || dir->ends_with("/.."))
        std::abort();
}

void check_texts(std::string_view text) {
    size_t nl = text.find('\n');
    std::string_view first = text.substr(0, nl);
    std::string_view second = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    second = second.substr(0, second.find('\n'));
    if (wf::glob_match(first, second) != wf::glob_match(first, second)) std::abort();
    if (!first.empty() && first.find('*') == std::string_view::npos && !wf::glob_match(first, first)) std::abort();
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        (void)wf::cron_due(line, mw_core::time::UtcTime{static_cast<int64_t>(line.size()) * 86'400'000 - 1});
        for (const auto& token : wf::split_options(line))
            if (token.empty()) std::abort();
        (void)wf::parse_mem_bytes(line);
        (void)wf::parse_go_duration(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Skipped options are logged; MARROWFEN_LOG=off keeps runs quiet.
    static const bool quiet = (mw_core::log::init_from_env(), true);
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_texts(text);
    if (auto doc = wf::parse_yaml(text)) check_numbers(*doc, 0);
    auto w = wf::parse_workflow(text);
    if (!w) {
        if (w.error().message.empty()) std::abort();
        return 0;
    }
    if (w->jobs.empty() || w->permissions.is_inherit() || w->source_dir) std::abort();
    check_relative(w->defaults.working_directory);
    for (const auto& [id, job] : w->jobs) {
        if (!job.uses && job.steps.empty()) std::abort();
        if (job.uses && !wf::parse_uses_target(*job.uses)) std::abort();
        if (job.cpu == 0u || job.ram_mb == 0u || job.disk_mb == 0u || job.strategy.max_parallel == 0u) std::abort();
        for (const auto& [axis, values] : job.strategy.matrix)
            if (values.empty()) std::abort();
        check_relative(job.defaults.working_directory);
        for (const auto& step : job.steps) {
            if (!step.run && !step.uses) std::abort();
            check_relative(step.working_directory);
            if (step.shell && *step.shell != "sh" && *step.shell != "bash") std::abort();
        }
    }
    return 0;
}
