#pragma once
// The folder of one job run, "{work_dir}/{job id}", as both runners lay it out.
#include <filesystem>
#include <string_view>

namespace mw_compute::runner {

inline constexpr std::string_view kWorkspaceDir = "workspace";  // copy of the repository
inline constexpr std::string_view kScriptFile = "run.sh";
inline constexpr std::string_view kStdoutFile = "stdout.log";
inline constexpr std::string_view kStderrFile = "stderr.log";
inline constexpr std::string_view kOutputsFile = "outputs.env";
inline constexpr std::string_view kSummaryFile = "summary.md";

// Deletes the folder and everything in it without following links. Folders the job made
// unreadable or unwritable are opened up first, so they do not outlive the run. Errors are
// ignored; true when nothing is left.
bool remove_job_folder(const std::filesystem::path& dir);

}  // namespace mw_compute::runner
