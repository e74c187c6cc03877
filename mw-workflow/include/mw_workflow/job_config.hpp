#pragma once
// What one compute job runs: its steps, image, time limit, environment, secrets, artifacts,
// declared outputs, service containers, container settings and job token. The same record comes
// from the single-job file `.marrowfen-ci.yml`, from the workflow engine, and as JSON from the
// node that submitted the job; the YAML reader and the JSON reader share one key set, one set of
// required keys and one set of defaults.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/job_container.hpp"
#include "mw_core/error.hpp"

namespace mw_compute::job {

using mw_core::ContextError;

// When a step runs. Serialized as "success", "failure", "always", "cancelled", or {"expr": text}.
struct RunCondition {
    enum class Kind { Success, Failure, Always, Cancelled, Expr };
    Kind kind = Kind::Success;
    std::string expr;  // the `if:` expression text; empty unless Expr

    static RunCondition success() { return {}; }
    static RunCondition failure() { return {Kind::Failure, {}}; }
    static RunCondition always() { return {Kind::Always, {}}; }
    static RunCondition cancelled() { return {Kind::Cancelled, {}}; }
    static RunCondition of_expr(std::string text) { return {Kind::Expr, std::move(text)}; }

    // An `if:` text that is one of the four plain conditions ("Always()", " failure "), or none:
    // the workflow engine then keeps the text as an expression.
    static std::optional<RunCondition> parse(std::string_view text);

    // "success", "failure", "always", "cancelled" or "expr".
    std::string_view name() const;
    bool operator==(const RunCondition&) const = default;
};

struct JobStep {
    std::string name{};
    std::string run{};
    RunCondition condition{};
    bool continue_on_error = false;
    std::optional<std::string> working_directory{};
    std::optional<std::string> id{};
    bool operator==(const JobStep&) const = default;
};

struct JobConfig {
    std::string name;
    std::vector<JobStep> steps;
    std::string docker_image;
    uint64_t timeout_secs = 0;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> secrets;  // travel to the worker; redacted from output
    std::vector<std::string> artifacts;
    std::map<std::string, std::string> outputs;  // output name -> value template
    std::vector<JobService> services;
    std::optional<JobContainer> container;
    std::string job_token;  // "mfj." token minted by the workflow engine; empty for none

    // Compact JSON with every member in declaration order. Maps are written sorted by key, so
    // equal records give equal text (the signed payload of a job hashes it).
    std::string to_json() const;
    // The JSON form; refuses values of the wrong type, fields given twice, and nesting deeper
    // than 128 levels.
    static std::expected<JobConfig, ContextError> from_json(std::string_view text);

    bool operator==(const JobConfig&) const = default;
};

void append_json(std::string& out, const RunCondition& v);
void append_json(std::string& out, const JobStep& v);
void append_json(std::string& out, const JobConfig& v);

// Reads the single-job file `.marrowfen-ci.yml`: one YAML document whose top node is the job.
// Errors carry the reader's message with its position; callers add their own context.
std::expected<JobConfig, ContextError> parse_ci_config(std::string_view yaml);

}  // namespace mw_compute::job
