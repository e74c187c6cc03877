#pragma once
// "404 Not Found" and the like, as both programs show HTTP failures to users.
#include <string>

namespace mw_core {

std::string http_status_text(long status);

}  // namespace mw_core
