#include "http/auth.hpp"

#include <chrono>
#include <string>

#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"

namespace marrowfen::api {

namespace {

// What the session value is made from, so that it can stand for nothing else made of the token.
constexpr std::string_view kSessionLabel = "marrowfen browser session v1";

bool visible_ascii_or_tab(std::string_view v) {
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    }
    return true;
}

// Same length and bytes, without an early exit on the first difference.
bool token_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view presented_bearer(const Request& req) {
    auto v = req.header("authorization");
    if (!v || !visible_ascii_or_tab(*v) || !v->starts_with("Bearer ")) return {};
    return v->substr(7);
}

std::string session_value(std::string_view api_token) {
    return mw_core::hex::encode(mw_core::crypto::hmac_sha256(api_token, kSessionLabel));
}

bool request_has_session(const Request& req, std::string_view api_token) {
    if (api_token.empty()) return false;
    const std::string expected = session_value(api_token);
    for (auto value : req.header_values("cookie")) {
        if (!visible_ascii_or_tab(value)) continue;
        while (true) {
            auto semi = value.find(';');
            auto piece = trim_ws(value.substr(0, semi));
            auto eq = piece.find('=');
            if (eq != std::string_view::npos && piece.substr(0, eq) == "marrowfen_session" &&
                token_equals(piece.substr(eq + 1), expected))
                return true;
            if (semi == std::string_view::npos) break;
            value.remove_prefix(semi + 1);
        }
    }
    return false;
}

std::expected<void, unsigned> check_auth(const Request& req, std::string_view api_token,
                                         std::optional<std::string_view> cluster_token) {
    auto presented = presented_bearer(req);
    if (!presented.empty() && token_equals(presented, api_token)) return {};
    if (request_has_session(req, api_token)) return {};
    if (cluster_token && !cluster_token->empty() && !presented.empty() && token_equals(presented, *cluster_token))
        return {};
    return std::unexpected(401u);
}

std::optional<mw_compute::permissions::JobTokenClaims> bearer_job_claims(const Request& req,
                                                                         const mw_core::PeerId& local) {
    auto presented = presented_bearer(req);
    if (presented.size() < 4 || !presented.starts_with(mw_compute::permissions::kJobTokenPrefix)) return std::nullopt;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto claims = mw_compute::permissions::verify_job_token(presented, local, secs < 0 ? 0 : static_cast<uint64_t>(secs));
    if (!claims) return std::nullopt;
    return std::move(*claims);
}

std::optional<mw_compute::permissions::Permissions> bearer_job_permissions(const Request& req,
                                                                           const mw_core::PeerId& local) {
    auto claims = bearer_job_claims(req, local);
    if (!claims) return std::nullopt;
    return std::move(claims->permissions);
}

std::expected<void, unsigned> check_scoped_auth(const Request& req, std::string_view api_token,
                                                const mw_core::PeerId& local,
                                                mw_compute::permissions::PermissionScope scope,
                                                mw_compute::permissions::PermissionLevel level,
                                                std::optional<std::string_view> repo) {
    auto presented = presented_bearer(req);
    if (!presented.empty() && token_equals(presented, api_token)) return {};
    if (request_has_session(req, api_token)) return {};
    auto claims = bearer_job_claims(req, local);
    if (!claims) return std::unexpected(401u);
    if (!mw_compute::permissions::allows(claims->permissions, scope, level)) return std::unexpected(403u);
    // A token minted for one repository opens nothing of another; one without a repository
    // opens no repository at all.
    if (repo && (!claims->repo || *claims->repo != *repo)) return std::unexpected(403u);
    return {};
}

std::optional<std::string> job_caller_repo(const Request& req, std::string_view api_token,
                                           const mw_core::PeerId& local) {
    auto presented = presented_bearer(req);
    if (!presented.empty() && token_equals(presented, api_token)) return std::nullopt;
    if (request_has_session(req, api_token)) return std::nullopt;
    if (auto claims = bearer_job_claims(req, local)) return claims->repo.value_or(std::string());
    // A job token that does not verify (expired since the route's own check, altered, another
    // node's) is no local user: it opens no repository.
    if (presented.starts_with(mw_compute::permissions::kJobTokenPrefix)) return std::string();
    return std::nullopt;
}

bool may_act_on(const std::optional<std::string>& caller, std::string_view repo) {
    return !caller || (!caller->empty() && *caller == repo);
}

bool caller_may_act_on(const Request& req, std::string_view api_token, const mw_core::PeerId& local,
                       std::string_view repo) {
    return may_act_on(job_caller_repo(req, api_token, local), repo);
}

}  // namespace marrowfen::api
