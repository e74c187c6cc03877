#include "mw_workflow/permissions.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mw_core/base64.hpp"
#include "mw_core/crypto.hpp"

namespace mw_compute::permissions {

namespace {

using mw_core::base64::Alphabet;
using Json = nlohmann::ordered_json;

PermissionLevel level_of(const Permissions& set, PermissionScope scope) {
    auto it = set.find(scope);
    return it == set.end() ? PermissionLevel::None : it->second;
}

Permissions without_none(Permissions set) {
    std::erase_if(set, [](const auto& e) { return e.second == PermissionLevel::None; });
    return set;
}

bool passes_parent_on(const PermissionsDecl& decl) {
    if (std::holds_alternative<workflow::PermissionsNotDeclared>(decl.form)) return true;
    if (const auto* s = std::get_if<workflow::PermissionsShorthand>(&decl.form))
        return workflow::trim_lower(s->text).empty() || decl.is_inherit();
    return std::get<workflow::PermissionsMapping>(decl.form).entries.empty();
}

std::unexpected<ContextError> fail(std::string msg) { return std::unexpected(ContextError(std::move(msg))); }

}  // namespace

bool allows(const Permissions& set, PermissionScope scope, PermissionLevel level) {
    return level_of(set, scope) >= level;
}

std::expected<Permissions, ContextError> overlay(const Permissions& base, const PermissionsDecl& decl) {
    auto over = decl.resolve();
    if (!over) return std::unexpected(over.error());
    Permissions out = base;
    for (const auto& [scope, level] : *over) out[scope] = level;
    return without_none(std::move(out));
}

Permissions intersect(const Permissions& a, const Permissions& b) {
    Permissions out;
    for (auto scope : kScopes) out[scope] = std::min(level_of(a, scope), level_of(b, scope));
    return without_none(std::move(out));
}

std::expected<Permissions, ContextError> effective_job_permissions(const PermissionsDecl& top, const workflow::WorkflowJob& job,
                                                                   const std::optional<Permissions>& cap) {
    auto base = top.resolve();
    if (!base) return std::unexpected(base.error());
    if (job.permissions.is_inherit()) return fail("only reusable calls may use permissions: inherit");
    auto out = overlay(*base, job.permissions);
    if (!out) return out;
    if (cap) return intersect(*out, *cap);
    return out;
}

std::expected<Permissions, ContextError> call_grant(const Permissions& parent, const PermissionsDecl& job_decl) {
    if (passes_parent_on(job_decl)) return parent;
    auto resolved = job_decl.resolve();
    if (!resolved) return std::unexpected(resolved.error());
    return intersect(parent, *resolved);
}

std::string to_json(const Permissions& set) {
    Json out = Json::object();
    for (auto scope : kScopes)
        if (auto it = set.find(scope); it != set.end())
            out[std::string(workflow::to_string(scope))] = std::string(workflow::to_string(it->second));
    return out.dump();
}

std::string mint_job_token(const mw_core::Identity& identity, std::string_view job_id, const Permissions& set,
                           uint64_t exp, std::optional<std::string_view> repo) {
    Json scopes = Json::object();
    for (auto scope : kScopes) {
        auto level = level_of(set, scope);
        if (level != PermissionLevel::None)
            scopes[std::string(workflow::to_string(scope))] = std::string(workflow::to_string(level));
    }
    Json payload = Json::object();
    payload["v"] = 1u;
    payload["iss"] = identity.peer_id().to_string();
    payload["job"] = std::string(job_id);
    payload["scopes"] = std::move(scopes);
    payload["exp"] = exp;
    if (repo) payload["repo"] = std::string(*repo);
    // Texts that are not UTF-8 cannot come from our own ids; replacing them keeps minting total.
    std::string p = mw_core::base64::encode(payload.dump(-1, ' ', false, Json::error_handler_t::replace),
                                            Alphabet::UrlNoPad);
    auto sig = identity.sign(p);
    return std::string(kJobTokenPrefix) + p + "." + mw_core::base64::encode(sig, Alphabet::UrlNoPad);
}

std::expected<JobTokenClaims, ContextError> verify_job_token(std::string_view token, const mw_core::PeerId& local,
                                                             uint64_t now) {
    if (token.size() < 4 || !token.starts_with(kJobTokenPrefix)) return fail("not a job token");
    std::string_view rest = token.substr(kJobTokenPrefix.size());
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return fail("malformed job token");
    std::string_view p = rest.substr(0, dot);
    std::string_view s = rest.substr(dot + 1);
    auto payload_bytes = mw_core::base64::decode(p, Alphabet::UrlNoPad);
    if (!payload_bytes) return std::unexpected(ContextError(payload_bytes.error()).context("malformed job token"));
    auto sig = mw_core::base64::decode(s, Alphabet::UrlNoPad);
    if (!sig) return std::unexpected(ContextError(sig.error()).context("malformed job token"));

    Json doc = Json::parse(payload_bytes->begin(), payload_bytes->end(), nullptr, false);
    auto field = [&](const char* key) -> const Json* {
        auto it = doc.find(key);
        return it == doc.end() ? nullptr : &*it;
    };
    if (!doc.is_object()) return fail("malformed job token");
    const Json* v = field("v");
    const Json* iss = field("iss");
    const Json* job = field("job");
    const Json* scopes = field("scopes");
    const Json* exp = field("exp");
    const Json* repo = field("repo");
    if (!v || !v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX || !iss || !iss->is_string() || !job ||
        !job->is_string() || !scopes || !scopes->is_object() || !exp || !exp->is_number_unsigned() ||
        (repo && !repo->is_string() && !repo->is_null()))
        return fail("malformed job token");
    for (const auto& [_, level] : scopes->items())
        if (!level.is_string()) return fail("malformed job token");

    if (auto version = v->get<uint64_t>(); version != 1) return fail(fmt::format("unsupported job token version {}", version));
    auto issuer = mw_core::PeerId::from_str(iss->get<std::string>());
    if (!issuer) return fail("malformed job token minter");
    if (*issuer != local) return fail("job token was not minted by this node");
    if (auto ok = mw_core::identity::verify_signature(*issuer, mw_core::crypto::as_bytes(p), *sig); !ok)
        return fail(fmt::format("job token signature invalid: {}", ok.error().message()));
    if (now >= exp->get<uint64_t>()) return fail("job token expired");

    JobTokenClaims claims;
    for (const auto& [name, level] : scopes->items()) {
        auto sc = permission_scope_from_str(name);
        if (!sc) return std::unexpected(sc.error());
        auto lv = permission_level_from_str(level.get<std::string>());
        if (!lv) return std::unexpected(lv.error());
        claims.permissions[*sc] = *lv;
    }
    claims.permissions = without_none(std::move(claims.permissions));
    claims.job = job->get<std::string>();
    claims.issuer = *issuer;
    claims.exp = exp->get<uint64_t>();
    if (repo && repo->is_string()) claims.repo = repo->get<std::string>();
    return claims;
}

}  // namespace mw_compute::permissions
