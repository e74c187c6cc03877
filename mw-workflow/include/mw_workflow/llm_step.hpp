#pragma once
// The language-model step of workflows ("marrowfen/llm"): the request its `with` map describes,
// checked against the limits, and the shell text that runs it through the node's command line.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mw_core/error.hpp"

namespace mw_compute::llm {

using mw_core::ContextError;

struct LlmRequest {
    std::string model;   // trimmed, 1..256 bytes
    std::string prompt;  // as given, 1..32768 bytes
    uint32_t max_tokens = 256;
    float temperature = 0.7f;
    std::optional<std::string> system;  // trimmed; absent when blank
    uint64_t timeout_secs = 300;

    // Keys "model", "prompt", "max-tokens", "temperature", "system", "timeout-secs"; others ignored.
    static std::expected<LlmRequest, ContextError> from_with(const std::map<std::string, std::string>& with);
};

// The shortest decimal that reads back as the same 32-bit value, never with an exponent.
std::string format_temperature(float t);

// One POSIX shell word holding exactly `text`.
std::string shell_quote(std::string_view text);

// `marrowfen llm run ...` with the step's settings; the completion is appended to $MF_OUTPUTS as
// the multi-line output "completion". An invalid request gives a step that fails with the reason.
std::string llm_step_script(const std::map<std::string, std::string>& with);

}  // namespace mw_compute::llm
