#pragma once
// Shared by the route files only: the repository routes' log target, the reading of request
// records and the folder text of their answers. The route files running git take the pools and
// the configured repositories from the services below.
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "mw_daemon/http/router.hpp"
#include "services/hosted_repos.hpp"
#include "services/offload.hpp"
#include "services/repo_work.hpp"
#include "mw_core/json.hpp"

namespace marrowfen::api::repos {

inline constexpr std::string_view kTarget = "marrowfen::api";

// A JSON body as an object of the record's fields: an array holding the values in `keys` order is
// read like the object; anything else but an object is refused (422).
std::expected<mw_core::json::Json, Response> record_object(mw_core::json::Json body, std::string_view record,
                                                           std::initializer_list<std::string_view> keys);

// The folder as text, bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

}  // namespace marrowfen::api::repos
