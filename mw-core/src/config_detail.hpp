#pragma once
// Helpers shared by the config sources; not part of the module's face.
#include <string_view>

namespace mw_core::config::detail {

bool valid_utf8(std::string_view s);

}  // namespace mw_core::config::detail
