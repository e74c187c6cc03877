#pragma once
// The job's steps as one POSIX shell script ("run.sh" in the job folder). Steps run in order in
// subshells; the first failing step's status becomes the script's, later success-only steps are
// skipped. The script's names are a contract with the `if:` shell guards (MF_FAILED,
// MF_STEP_<ID>_OUTCOME, mf_step_output) and with the outputs file parser (the step markers).
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/ifexpr_eval.hpp"
#include "mw_workflow/job_config.hpp"

namespace mw_compute::runner {

// The whole script. Conditions that need the running job become shell tests; conditions whose
// value is known now are decided here, and a condition with no shell form is evaluated once
// against `ctx`, with a warning. Names, ids and expressions are inserted as written: the job's
// author controls its commands in any case.
// `job_name` goes into the message a failing step prints, with the workflow file when the job's
// environment names it (MARROWFEN_WORKFLOW_FILE).
// With a `times_file`, each step that runs appends its start and end to that file (see
// step_times.hpp), so its own time can be told apart from the job's.
std::string build_script(const std::vector<job::JobStep>& steps, const ifexpr::IfContext& ctx,
                         std::string_view job_name = {}, std::string_view times_file = {});

// What a step is called in the log: its name, else the start of its first command line, else
// "step <number>" (counted from 1).
std::string shown_step_name(const job::JobStep& step, size_t number);

// The context both runners build a script with: the job's inputs and matrix values and the
// configuration's env, with success() true.
ifexpr::IfContext script_context(const std::map<std::string, std::string>& inputs,
                                 const std::map<std::string, std::string>& matrix,
                                 const std::map<std::string, std::string>& env);

}  // namespace mw_compute::runner
