#pragma once
// What the workflow readers ask of the `if` condition language. The three answers come from the
// condition parser; until it is linked in here, every condition counts as valid, calls no
// cancelled() and refers to no steps.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw_compute::workflow {

// The parser's complaint about a condition text (after removing one "${{ }}" wrapper), or
// nothing when it parses.
std::optional<std::string> if_condition_error(std::string_view text);

// Whether the condition calls cancelled() anywhere; false for a text that does not parse.
bool if_mentions_cancelled(std::string_view text);

// The step ids the condition reads through steps.<id>..., sorted and without repeats.
std::vector<std::string> if_steps_refs(std::string_view text);

}  // namespace mw_compute::workflow
