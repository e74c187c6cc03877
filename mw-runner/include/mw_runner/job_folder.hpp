#pragma once
// The folder of one job run, "{work_dir}/{job id}", as both runners lay it out.
#include <filesystem>
#include <functional>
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

// Takes the folder away from its name at once, with one rename to a hidden name beside it
// (".{name}..removing-{random}", a name no job id can take), and removes it on a background
// thread, so a caller need not wait for a large tree. The start-up sweep of the folder beside it
// removes what a crash leaves. Falls back to removing it here when it cannot be renamed. True
// when the name is free.
bool discard_job_folder(const std::filesystem::path& dir);

// A new hidden name beside `dir` for it to take on its way out.
std::filesystem::path discarded_name(const std::filesystem::path& dir);

// Runs `work` on the thread that removes discarded folders, after what was handed to it before:
// clean-up that need not hold up a job's result (its namespaces, its cgroups).
void after_the_job(std::move_only_function<void()> work);

// Waits until every folder handed to `discard_job_folder` so far is removed, and the work handed
// to `after_the_job` is done (tests, shutdown).
void wait_for_discarded_folders();

}  // namespace mw_compute::runner
