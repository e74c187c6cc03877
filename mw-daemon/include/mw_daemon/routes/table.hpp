#pragma once
// The API's router: every route of the one route table (src/routes/table.cpp), whose handlers live
// one family to a file under src/routes/, then the browser fallback.
#include <cstdint>
#include <optional>
#include <string_view>

#include "mw_daemon/http/router.hpp"

namespace marrowfen::api {

// The history route's window ("1h".."30h", "1d".."30d") in milliseconds.
std::optional<uint64_t> parse_history_window(std::string_view window);

Router build_router();

}  // namespace marrowfen::api
