#pragma once
// Context references in workflow texts ("${{ matrix.os }}", "${{ secrets.TOKEN }}"): finding them,
// replacing the ones whose values are known, and checking that a job names only what exists.
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/workflow_job.hpp"

namespace mw_compute::workflow {

using ContextValues = std::map<std::string, std::string>;

// References under "matrix" whose axis the combination has are replaced by its value; others
// stay as written. White space inside the braces does not matter.
std::string substitute_matrix(std::string_view text, const ContextValues& combination);

// References under `root` are replaced by their values; a name made of letters, digits and "_"
// that `values` lacks becomes empty text. Inserted values are not scanned again.
std::string substitute_context(std::string_view text, const ContextValues& values, std::string_view root);

inline std::string substitute_marrowfen(std::string_view text, const ContextValues& values) {
    return substitute_context(text, values, "marrowfen");
}

// Names of the references under `root` whose name is letters, digits and "_", in order, with repeats.
std::vector<std::string> context_refs(std::string_view text, std::string_view root);

// Every input and secret the job's texts reference must be a key of `inputs` / `secrets`.
std::expected<void, ContextError> check_context_refs(const WorkflowJob& job, std::string_view key, const ContextValues& inputs,
                                                     const ContextValues& secrets);

// Outputs of needed jobs reach a script through the environment, never as script text, so that
// a value a peer's job wrote cannot run as shell: each "${{ needs.J.outputs.K }}" in `script`
// becomes a parameter expansion of a variable that `env` gets, holding the reference for the
// scheduler to fill. `in_single_quotes`: every reference stands inside a single-quoted word (the
// scripts of built-in actions), so the expansion closes and reopens the quotes around itself.
std::string lift_needs_outputs(std::string_view script, std::map<std::string, std::string>& env,
                               bool in_single_quotes);

// Inputs reach a script as data too: each "${{ inputs.N }}" in `script` becomes a parameter
// expansion of a variable that `env` gets, holding the input's value (empty for an input that
// `inputs` lacks), so that what a dispatcher or caller passed never runs as shell.
std::string lift_inputs(std::string_view script, const ContextValues& inputs, std::map<std::string, std::string>& env);

// As above for one step of a job whose steps' variables all end in one environment: never a
// name in `reserved` (the names the job's other steps and uses set), and each name chosen goes
// into `chosen`.
std::string lift_inputs(std::string_view script, const ContextValues& inputs, std::map<std::string, std::string>& env,
                        const std::set<std::string>& reserved, std::set<std::string>& chosen);

}  // namespace mw_compute::workflow
