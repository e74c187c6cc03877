#pragma once
// Step conditions that only the running job can decide, as POSIX shell tests over MF_FAILED,
// the MF_STEP_<ID>_OUTCOME variables and the mf_step_output function of the job script; and the
// substitution of the references whose values are known before the script runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mw_workflow/ifexpr.hpp"
#include "mw_workflow/ifexpr_eval.hpp"

namespace mw_compute::ifexpr {

// A shell command list whose exit status is the condition; nothing when it does not parse or some
// part (ordering, calls with arguments, other references) has no shell form.
std::optional<std::string> compile_shell_guard(std::string_view text);
std::optional<std::string> compile_shell_node(const Expr& e);
std::optional<std::string> compile_shell_branch(const Expr& operand);
std::optional<std::string> compile_shell_eq(const Expr& left, const Expr& right, bool not_equal);
std::optional<std::string> compile_shell_operand(const Expr& operand);

// One shell word holding exactly `text`.
std::string shell_single_quote(std::string_view text);

// ASCII letters upper-cased, ASCII digits kept, every other character (not byte) made "_".
std::string sanitize_step_id(std::string_view id);

// Replaces the references under `roots` by their values: as quoted literals when `quote`, raw
// otherwise; unknown references give the empty value.
std::string substitute_roots_quoted(std::string_view text, const IfContext& ctx,
                                    const std::vector<std::string>& roots, bool quote);
std::string substitute_roots(std::string_view text, const IfContext& ctx, const std::vector<std::string>& roots);

// A whole condition with the references under `roots` made quoted literals, also inside a
// "${{ ... }}" wrapper around the whole expression, which the plain substitution copies as it
// stands unless it holds a single reference. What it gives needs nothing of `ctx` any more, so a
// script built anywhere, with any context, decides the step alike. A condition without such a
// reference comes back unchanged.
std::string settle_condition(std::string_view text, const IfContext& ctx, const std::vector<std::string>& roots);

}  // namespace mw_compute::ifexpr
