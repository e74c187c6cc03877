#include "mw_compute/workflow_conditions.hpp"

#include "mw_core/identity.hpp"

namespace mw_compute::workflow {

// Hook: these answer for the condition parser (mw_compute::ifexpr: is_valid, mentions_cancelled,
// steps_refs) once it is linked in; until then only a blank condition is refused.
std::optional<std::string> if_condition_error(std::string_view text) {
    std::string t = mw_core::identity::trim(text);
    if (t.size() >= 5 && t.starts_with("${{") && t.ends_with("}}"))
        t = mw_core::identity::trim(std::string_view(t).substr(3, t.size() - 5));
    if (t.empty()) return std::string("empty condition");
    return std::nullopt;
}

bool if_mentions_cancelled(std::string_view) { return false; }

std::vector<std::string> if_steps_refs(std::string_view) { return {}; }

}  // namespace mw_compute::workflow
