#pragma once
// Log targets of the runner modules, and outside text made safe for a log line.
#include <string>
#include <string_view>

#include "mw_core/sanitize.hpp"

namespace mw_compute::runner {

inline constexpr std::string_view kRunnerTarget = "mw_compute::runner";

// Control characters replaced and the text cut, so a job's names cannot forge or flood log lines.
inline std::string log_text(std::string_view text) {
    constexpr size_t kMax = 256;
    if (text.size() <= kMax) return mw_core::sanitize_log(text);
    return mw_core::sanitize_log(text.substr(0, kMax)) + "...";
}

}  // namespace mw_compute::runner
