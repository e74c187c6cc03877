#pragma once
// The credential checks that route handlers call. Pure functions of the request's headers and
// the values passed in; a failure is the bare status to answer.
#include <expected>
#include <optional>
#include <string_view>

#include "marrowfen/http/router.hpp"

namespace marrowfen::api {

// The token after "Bearer " in the first "authorization" value, or empty when there is none
// usable (missing header, other scheme, bytes outside visible ASCII and tab).
std::string_view presented_bearer(const Request& req);

// True when a "cookie" header carries marrowfen_session=<api token>.
bool request_has_session(const Request& req, std::string_view api_token);

// The API token as bearer, the session cookie, or (only when passed in and not empty) the
// cluster token; else 401.
std::expected<void, unsigned> check_auth(const Request& req, std::string_view api_token,
                                         std::optional<std::string_view> cluster_token);

}  // namespace marrowfen::api
