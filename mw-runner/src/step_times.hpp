#pragma once
// Each step's own time, told by the lines a timed job script appends to its times file (named by
// MF_STEP_TIMES, in the job folder): "<index> start <ms>" before a step's commands and
// "<index> end <ms>" after them, index counted from 0, ms a clock reading of the script's.
#include <cstddef>
#include <string_view>
#include <vector>

#include "mw_jobs/result.hpp"

namespace mw_compute::runner {

inline constexpr std::string_view kStepTimesFile = "step_times";
inline constexpr size_t kStepTimesCap = 256 * 1024;

// The steps that both started and ended, in index order, for a job of `step_count` steps. Lines
// that do not parse, and indexes out of range, are passed over; a clock that went back counts 0.
std::vector<result::StepTime> parse_step_times(std::string_view text, size_t step_count);

}  // namespace mw_compute::runner
