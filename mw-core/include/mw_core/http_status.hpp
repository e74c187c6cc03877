#pragma once
// "404 Not Found" and the like, as both programs show HTTP failures to users. The one table of
// reason phrases: nothing outside the HTTP server asks Beast for them.
#include <string>
#include <string_view>

namespace mw_core {

// The standard reason phrase of a status ("Not Found"); empty text for a code that has none.
std::string_view http_reason_phrase(long status);

// The code and its phrase ("404 Not Found"), or the code alone when it has no phrase.
std::string http_status_text(long status);

}  // namespace mw_core
