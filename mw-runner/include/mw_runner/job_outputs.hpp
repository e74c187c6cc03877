#pragma once
// What a job reports through its outputs file: per-step and flat outputs, the outputs a job
// declares, and the removal of secret values from everything that leaves the runner.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/ifexpr_eval.hpp"
#include "mw_workflow/job_config.hpp"

namespace mw_compute::runner {

using Outputs = std::map<std::string, std::string>;
using StepOutputs = std::map<std::string, Outputs>;  // step id -> outputs

inline constexpr size_t kMaxOutputKeyLen = 128;
inline constexpr size_t kMaxOutputValueLen = 65536;
inline constexpr size_t kMaxOutputKeys = 100;
// The marker line the job script writes before a step's commands: "__MF_STEP__={id}".
inline constexpr std::string_view kStepMarker = "__MF_STEP__";

struct OutputEntry {
    std::optional<std::string> step;  // the id named by the last marker above the entry
    std::string key;
    std::string value;  // at most 65536 bytes, valid UTF-8

    bool operator==(const OutputEntry&) const = default;
};

// 1 to 128 bytes of [A-Za-z_][A-Za-z0-9_]*.
bool valid_output_key(std::string_view key);

// The entries of an outputs file in file order: "key=value" lines, "key<<DELIM" blocks and
// step markers; everything else is ignored.
std::vector<OutputEntry> parse_output_entries(std::string_view bytes);

struct ParsedOutputs {
    Outputs flat;
    StepOutputs steps;
};

// Later values win; the 101st distinct key ends the parse.
ParsedOutputs parse_marrowfen_outputs_with_steps(std::string_view bytes);

// Each declared output (name -> template) with its references to needs, inputs, matrix, env,
// marrowfen and steps replaced by their values as bare text. Exactly the declared names.
Outputs resolve_job_outputs(const std::map<std::string, std::string>& declared, const StepOutputs& steps,
                            const ifexpr::IfContext& ctx);

// The job's outputs once it has ended: the declared outputs resolved against what its steps wrote
// (inputs, matrix and the configuration's env known too), or, when nothing is declared, every
// flat output; secret values scrubbed either way.
Outputs finalize_job_outputs(std::string_view outputs_file, const job::JobConfig& config,
                             const std::map<std::string, std::string>& inputs,
                             const std::map<std::string, std::string>& matrix);

// The non-empty secret values, longest first (stable for equal lengths).
std::vector<std::string> ordered_secret_values(std::span<const std::string> values);

template <class Map>
std::vector<std::string> secret_values_of(const Map& secrets) {
    std::vector<std::string> values;
    values.reserve(secrets.size());
    for (const auto& [name, value] : secrets) values.push_back(value);
    return ordered_secret_values(values);
}

// Every occurrence of each secret, longest first, replaced by "***"; `ordered` as given by
// ordered_secret_values. The buffer is raw bytes.
void redact_secrets(std::string& buffer, std::span<const std::string> ordered);
void scrub_output_values(Outputs& outputs, std::span<const std::string> ordered);

}  // namespace mw_compute::runner
