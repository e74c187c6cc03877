#pragma once
// The credential checks that route handlers call. Pure functions of the request's headers and
// the values passed in; a failure is the bare status to answer.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mw_daemon/http/router.hpp"
#include "mw_workflow/permissions.hpp"

namespace marrowfen::api {

// The token after "Bearer " in the first "authorization" value, or empty when there is none
// usable (missing header, other scheme, bytes outside visible ASCII and tab).
std::string_view presented_bearer(const Request& req);

// The value of the browser's session cookie for the daemon run whose API token is given: 64 hex
// digits of an HMAC under the token. It is not the token, and no bearer check accepts it.
std::string session_value(std::string_view api_token);

// True when a "cookie" header carries marrowfen_session=<session value of the API token>.
bool request_has_session(const Request& req, std::string_view api_token);

// The API token as bearer, the session cookie, or (only when passed in and not empty) the
// cluster token; else 401.
std::expected<void, unsigned> check_auth(const Request& req, std::string_view api_token,
                                         std::optional<std::string_view> cluster_token);

// The claims of a job token this node minted and that has not expired, presented as bearer;
// nothing on any failure (the reason is never told).
std::optional<mw_compute::permissions::JobTokenClaims> bearer_job_claims(const Request& req,
                                                                         const mw_core::PeerId& local);
std::optional<mw_compute::permissions::Permissions> bearer_job_permissions(const Request& req,
                                                                           const mw_core::PeerId& local);

// The API token or the session cookie; else a valid job token of this node: 401 without one,
// 403 when its permissions do not reach `level` on `scope`, or when the route acts on `repo`
// and the token was minted for another repository.
std::expected<void, unsigned> check_scoped_auth(const Request& req, std::string_view api_token,
                                                const mw_core::PeerId& local,
                                                mw_compute::permissions::PermissionScope scope,
                                                mw_compute::permissions::PermissionLevel level,
                                                std::optional<std::string_view> repo = std::nullopt);

// For a caller that passed one of the checks above: nothing for the local user (API token or
// session cookie); for a valid job token, the repository it was minted for (empty text when it
// names none, which matches no repository). A bearer in the job token form that does not verify
// (it may have expired since the check) gives empty text too, never the local user.
std::optional<std::string> job_caller_repo(const Request& req, std::string_view api_token,
                                           const mw_core::PeerId& local);

// Whether a caller as job_caller_repo tells it may act on or read what belongs to `repo`.
bool may_act_on(const std::optional<std::string>& caller, std::string_view repo);

// Whether that caller may act on or read what belongs to `repo`: always the local user, a job
// token only for its own repository.
bool caller_may_act_on(const Request& req, std::string_view api_token, const mw_core::PeerId& local,
                       std::string_view repo);

}  // namespace marrowfen::api
