#pragma once
// Meaning of `if:` conditions: the values they may refer to, evaluation, constant folding and the
// questions the workflow reader and the job-script builder ask about a condition.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/ifexpr.hpp"

namespace mw_compute::ifexpr {

struct IfContext {
    std::map<std::string, std::string> needs_results;                         // job id -> result
    std::map<std::string, std::map<std::string, std::string>> needs_outputs;  // job id -> outputs
    std::map<std::string, std::string> inputs;
    std::map<std::string, std::string> matrix;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> marrowfen;
    std::map<std::string, std::map<std::string, std::string>> steps;  // id -> "outcome" and outputs
    bool success = false;
    bool failure = false;
    bool cancelled = false;
};

// False for an empty or unparsable condition; otherwise the truthiness of its value.
bool eval(std::string_view text, const IfContext& ctx);
Val eval_node(const Expr& e, const IfContext& ctx);

// The text a reference names, in the eight shapes the context holds; nothing otherwise.
std::optional<std::string> resolve_deref(const std::vector<std::string>& names, const IfContext& ctx);

// "env", "needs", "steps", "inputs", "matrix" or "marrowfen" when that is the first name.
std::optional<std::string_view> deref_root_name(const std::vector<std::string>& names);

// The condition reduced as far as constants allow and written back; "false" when it does not parse.
std::string fold_constants(std::string_view text);
Expr fold_with_context(const Expr& e, const IfContext& ctx);
Expr fold_compare(const Expr& left, const Expr& right, const IfContext& ctx, bool is_eq);
Expr simplify(const Expr& e);

bool mentions_steps(std::string_view text);
bool mentions_cancelled(std::string_view text);
bool mentions_call(const Expr& e, std::string_view name);
bool mentions_deref_root(const Expr& e, std::string_view root);

// Step ids named by steps.ID... references, sorted by bytes and without repeats.
std::vector<std::string> steps_refs(std::string_view text);
void collect_steps_refs(const Expr& e, std::vector<std::string>& out);

}  // namespace mw_compute::ifexpr
