#include "mw_runner/runner_limits.hpp"

#include <algorithm>

#include "mw_transport/text.hpp"

namespace mw_compute::runner {
namespace {

bool ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

EffectiveLimits effective_limits(const job::JobRequirements& req, uint64_t config_timeout_secs,
                                 const RunnerLimits& limits) {
    EffectiveLimits e;
    e.cpu_cores = std::max<uint32_t>(std::min(limits.max_cpu_cores, req.cpu_cores), 1);
    e.memory_mb = std::max<uint64_t>(std::min(limits.max_ram_mb, req.ram_mb), 64);
    e.timeout_secs = std::max<uint64_t>(std::min(limits.max_job_timeout_secs, config_timeout_secs), 1);
    return e;
}

bool image_allowed(std::string_view image, const std::vector<std::string>& allowed) {
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), image) != allowed.end();
}

std::string sanitize_container_name(std::string_view text) {
    std::string name = "marrowfen-job-";
    // Characters, not bytes: a multi-byte character becomes one "-". Bytes that are not UTF-8
    // count one character each.
    size_t taken = 0, i = 0;
    while (i < text.size() && taken < 8) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t len = 1;
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        if (len > 1 && !mw_transport::text::code_points(text.substr(i, len))) len = 1;
        const bool keep = len == 1 && (ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_');
        name.push_back(keep ? static_cast<char>(c) : '-');
        i += len;
        ++taken;
    }
    return name;
}

bool valid_job_id(std::string_view id) {
    if (id.empty() || id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos) return false;
    auto cps = mw_transport::text::code_points(id);
    if (!cps) return false;
    return std::none_of(cps->begin(), cps->end(), [](const auto& cp) {
        return mw_transport::text::is_white_space(cp.cp) || mw_transport::text::is_control(cp.cp);
    });
}

bool valid_env_key(std::string_view name) {
    if (name.empty()) return false;
    const auto first = static_cast<unsigned char>(name[0]);
    if (!ascii_alpha(first) && first != '_') return false;
    return std::all_of(name.begin() + 1, name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return ascii_alpha(c) || ascii_digit(c) || c == '_';
    });
}

}  // namespace mw_compute::runner
