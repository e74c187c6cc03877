/*
 * Turns the text of a times file into durations: each line is cut at its first two spaces,
 * number() reads the index and the clock reading, and the reading goes into the start or end slot
 * of its step. Slots are paired only after the whole text is read, so lines of different steps may
 * interleave.
 */
#include "step_times.hpp"

#include <charconv>
#include <optional>

namespace mw_compute::runner {
namespace {

// The whole text must be decimal digits: "12" gives 12, while "", "-1", "12 " and a value above 64
// bits give nullopt.
std::optional<uint64_t> number(std::string_view text) {
    uint64_t v = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::vector<result::StepTime> parse_step_times(std::string_view text, size_t step_count) {
    std::vector<std::optional<uint64_t>> start(step_count), end(step_count);
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still read, and the emptied text then ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const size_t a = line.find(' ');
        if (a == std::string_view::npos) continue;
        const size_t b = line.find(' ', a + 1);
        if (b == std::string_view::npos) continue;
        const auto index = number(line.substr(0, a));
        const auto ms = number(line.substr(b + 1));
        const std::string_view kind = line.substr(a + 1, b - a - 1);
        if (!index || !ms || *index >= step_count) continue;
        // A step runs once: its first start, and the first end after it.
        if (kind == "start" && !start[*index]) start[*index] = ms;
        else if (kind == "end" && start[*index] && !end[*index]) end[*index] = ms;
    }
    std::vector<result::StepTime> out;
    for (size_t i = 0; i < step_count; ++i)
        if (start[i] && end[i])
            out.push_back({static_cast<uint32_t>(i), *end[i] >= *start[i] ? *end[i] - *start[i] : 0});
    return out;
}

}  // namespace mw_compute::runner
