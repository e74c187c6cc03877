#include "kept_script.hpp"

#include <algorithm>
#include <charconv>

#include "mw_runner/job_outputs.hpp"
#include "mw_core/utf8.hpp"

namespace mw_compute::runner {
namespace {

std::optional<uint32_t> number_at(std::string_view& text) {
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return v;
}

// One line the script printed for a failing step:
// [marrowfen] step 'NAME'[ of job 'JOB'] failed with exit code N...; its commands are lines A-B of run.sh
std::optional<result::FailedStep> failure_line(std::string_view line) {
    constexpr std::string_view kStart = "[marrowfen] step '", kLines = "; its commands are lines ", kEnd = " of run.sh";
    if (!line.starts_with(kStart)) return std::nullopt;
    line.remove_prefix(kStart.size());
    // The script writes the name with its single quotes replaced, so the first quote ends it.
    const auto quote = line.find('\'');
    if (quote == std::string_view::npos) return std::nullopt;
    result::FailedStep step{.name = std::string(line.substr(0, quote)), .first_line = 0, .last_line = 0};
    const auto at = line.rfind(kLines);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view range = line.substr(at + kLines.size());
    auto first = number_at(range);
    if (!first || !range.starts_with('-')) return std::nullopt;
    range.remove_prefix(1);
    auto last = number_at(range);
    if (!last || range != kEnd || *first == 0 || *last < *first) return std::nullopt;
    step.first_line = *first;
    step.last_line = *last;
    return step;
}

// Offset of the start of 1-based line `n` of `text` (text.size() when it has fewer lines).
size_t line_start(std::string_view text, uint32_t n) {
    size_t at = 0;
    for (uint32_t i = 1; i < n && at < text.size(); ++i) {
        const auto nl = text.find('\n', at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return at;
}

// The longest run of whole lines at the start of `text` that fits in `cap` bytes (one cut line
// when even the first does not fit).
std::string_view whole_lines(std::string_view text, size_t cap) {
    if (text.size() <= cap) return text;
    const auto nl = text.substr(0, cap).rfind('\n');
    return nl == std::string_view::npos ? text.substr(0, cap) : text.substr(0, nl + 1);
}

}  // namespace

std::optional<result::FailedStep> first_failed_step(std::string_view stderr_bytes) {
    while (!stderr_bytes.empty()) {
        const auto nl = stderr_bytes.find('\n');
        std::string_view line = stderr_bytes.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto step = failure_line(line)) return step;
        if (nl == std::string_view::npos) break;
        stderr_bytes.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

result::KeptScript keep_failed_script(std::string_view script, std::string_view stderr_bytes,
                                      std::span<const std::string> secrets, size_t cap) {
    result::KeptScript kept;
    kept.failed_step = first_failed_step(stderr_bytes);
    std::string masked(script);
    redact_secrets(masked, secrets);
    if (masked.size() <= cap) {
        kept.text = mw_core::utf8::lossy(masked);
        kept.whole = true;
        return kept;
    }
    // Too large to keep whole: the failing step's lines, else the start of the script.
    std::string_view from = masked;
    if (kept.failed_step) {
        const size_t begin = line_start(masked, kept.failed_step->first_line);
        const size_t end = line_start(masked, kept.failed_step->last_line + 1);
        from = std::string_view(masked).substr(begin, end - begin);
        kept.first_line = kept.failed_step->first_line;
    }
    kept.text = mw_core::utf8::lossy(whole_lines(from, cap));
    return kept;
}

}  // namespace mw_compute::runner
