#pragma once
// What a failed job keeps of its script once its folder is gone: the step that failed first (told
// by the line its script printed on standard error) and run.sh, or that step's lines of it, with
// the job's secret values masked as in its logs.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mw_jobs/result.hpp"

namespace mw_compute::runner {

// At most this many bytes of a script are kept: a larger one keeps the failing step's lines only.
inline constexpr size_t kKeptScriptCap = 64 * 1024;

// The first step failure that a job script reported in `stderr_bytes`, if any.
std::optional<result::FailedStep> first_failed_step(std::string_view stderr_bytes);

// What to keep of `script` for a job that failed; `secrets` as given by ordered_secret_values.
result::KeptScript keep_failed_script(std::string_view script, std::string_view stderr_bytes,
                                      std::span<const std::string> secrets, size_t cap = kKeptScriptCap);

}  // namespace mw_compute::runner
