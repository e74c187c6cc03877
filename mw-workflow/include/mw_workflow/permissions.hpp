#pragma once
// What a job may do through the API: combining permission sets across a workflow and the
// reusable workflows it calls, and the signed job tokens that carry a job's set to the API.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mw_workflow/workflow_job.hpp"
#include "mw_workflow/workflow_permissions.hpp"
#include "mw_core/identity.hpp"

namespace mw_compute::permissions {

using workflow::ContextError;
using workflow::permission_level_from_str;
using workflow::permission_scope_from_str;
using workflow::PermissionLevel;
using workflow::Permissions;
using workflow::PermissionScope;
using workflow::PermissionsDecl;

inline constexpr PermissionScope kScopes[] = {PermissionScope::Contents, PermissionScope::Workflows,
                                              PermissionScope::Models};

// Whether the level granted for `scope` is at least `level`; none is always allowed.
bool allows(const Permissions& set, PermissionScope scope, PermissionLevel level);

// `base` with `decl` laid over it scope by scope; none entries are dropped from the result.
std::expected<Permissions, ContextError> overlay(const Permissions& base, const PermissionsDecl& decl);

// Per-scope minimum; none entries are dropped.
Permissions intersect(const Permissions& a, const Permissions& b);

// The set of a job that runs steps: the workflow's top-level set overlaid with the job's own
// declaration, within `cap` when there is one.
std::expected<Permissions, ContextError> effective_job_permissions(const PermissionsDecl& top, const workflow::WorkflowJob& job,
                                                                   const std::optional<Permissions>& cap);

// What a calling job hands to the workflow it calls: the parent grant, lowered by the job's
// declaration unless that is absent, empty or inherit.
std::expected<Permissions, ContextError> call_grant(const Permissions& parent, const PermissionsDecl& job_decl);

// {"contents":"read",...}: scope names to level names, scopes in their fixed order.
std::string to_json(const Permissions& set);

// The claims of a job token. `repo` is written only when the token was minted for a repository;
// readers that do not know it ignore it.
struct JobTokenClaims {
    std::string job;
    mw_core::PeerId issuer;
    Permissions permissions;  // never holds none
    uint64_t exp = 0;
    std::optional<std::string> repo;
    bool operator==(const JobTokenClaims&) const = default;
};

inline constexpr std::string_view kJobTokenPrefix = "mfj.";

// "mfj." + base64url(compact payload JSON) + "." + base64url(Ed25519 signature over that text).
std::string mint_job_token(const mw_core::Identity& identity, std::string_view job_id, const Permissions& set,
                           uint64_t exp, std::optional<std::string_view> repo = std::nullopt);

// Honours only tokens this node minted, before their expiry second. `token` has no "Bearer ".
std::expected<JobTokenClaims, ContextError> verify_job_token(std::string_view token, const mw_core::PeerId& local,
                                                             uint64_t now);

}  // namespace mw_compute::permissions
